// What the box walk of the QuickTime / ISO media family takes for a box.
// Text holds four letters after four bytes anywhere ("    skip_ws",
// " if ftype", "\nendstream"): the walk takes an "ftyp" box only when it
// looks like one, a first box whose size reads as text only when a box of
// its format follows it, and a later box only where its type is one its
// format has at the top of a file or, in a movie, a name of the kind
// cameras and phones give their own boxes there ("udta", "gps0", "SEAL")
// whose box fits the disk.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

// The formats of the family, each with its own top-level boxes.
enum class TBoxFormat { QuickTime, IsoMedia, Jpeg2000 };

// Whether a file of format has boxes of type at its top level, after its
// first box. "ftyp" is not among them: it heads a file (after a JPEG 2000
// signature box at most), so one met later begins the next file.
bool isTopLevelBox(TBoxFormat format, std::string_view type);

// Whether type, not one its format lists, may still name a box at the top
// of a file of format: movies and HEIF pictures carry boxes of their
// writers' own (a thumbnail "thum", a dash cam's "gps0", a Samsung "sefd"
// or "mpvd", a "SEAL" signature) whose names no list holds. Such a type
// is four letters or digits, its letters all of one case ("Free", "Xing"
// and other mixed-case bytes are none), never "ftyp" (the next file's
// head); JPEG 2000 pictures have none.
bool isOwnBoxType(TBoxFormat format, std::string_view type);

// The format of a file whose "ftyp" box names the MIME type mimeType
// (empty for a brand the table does not know).
TBoxFormat boxFormatOfFileType(std::string_view mimeType);

// Whether an "ftyp" box of size bytes with major brand looks like one: its
// header, major brand and minor version at least, a list of compatible
// brands of a few KiB at most, a brand of printable characters.
bool looksLikeFileTypeBox(uint64_t size, std::string_view brand);

// Whether the four bytes of a box's 32-bit size read as text: printable
// characters, tabs and line ends (four blanks, "\nend").
bool sizeReadsAsText(uint32_t size);

// Whether type names a box that only pads ("free", "skip", "wide").
bool isPaddingBoxType(std::string_view type);

// Whether a box ending at end runs far past the end of a medium of
// mediumSize bytes: by more than the whole medium holds. No file the medium
// holds, nor one it cut off, is likely to have it; a size read from other
// bytes is.
bool runsFarPastEnd(int64_t end, int64_t mediumSize);

}  // namespace kv
