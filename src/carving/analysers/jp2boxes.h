// Whether a JPEG 2000 picture's boxes hold its codestream whole. A JP2 file
// is a chain of boxes, the codestream in its "jp2c" box; the codestream
// begins with its start marker (FF 4F) and ends with its end marker (FF D9).
// A file whose box chain ends before that box, or whose codestream box ends
// on other bytes, holds bytes that are not its own.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

class TComfortDataStream;
class TFileBytes;

// Where the codestream that begins at start (its start marker) ends: the
// byte after its end marker, reached through its main header's marker
// segments and its tile-parts by the lengths their SOT markers give. -1
// when it does not begin so, a length leads elsewhere or past the stream,
// or no end marker is met within limit bytes. Moves the stream.
int64_t jp2CodestreamEnd(TComfortDataStream& stream, int64_t start, int64_t limit);

// Why the JP2 file in bytes is likely not whole; empty when its codestream
// box lies whole in it with the codestream's markers at both ends (a box of
// length 0 runs to the file's end).
std::string jp2BoxesDoubt(TFileBytes& bytes);

}  // namespace kv
