// Which character encoding a buffer's bytes fit, tested in libmagic's order
// and by libmagic's rules, so that the answer is the charset libmagic gives
// the same bytes: the text classification answers most blocks from it
// without asking libmagic.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

enum class TTextEncoding {
    Binary,    // no encoding fits
    Ascii,     // 7-bit text
    Utf7,      // ASCII opening with a UTF-7 signature
    Utf8,      // at least one multi-byte sequence, no control character
    Utf8Bom,   // UTF-8 behind a byte-order mark
    Utf32,     // with a byte-order mark
    Utf16,     // with a byte-order mark
    Latin1,    // ISO-8859
    Extended,  // non-ISO extended ASCII (Mac, IBM PC)
    Ebcdic,    // EBCDIC or international EBCDIC
};

// size is the number of bytes examined, at least 1 (libmagic calls a single
// byte no text at all: that is its callers' to decide).
TTextEncoding DetectTextEncoding(const uint8_t* data, size_t size);

// Whether the bytes are a piece cut out of a longer UTF-8 text: the rest of
// a sequence at the start (at most three continuation bytes) and the first
// bytes of one at the end are taken, as a block boundary cuts them.
bool LooksUtf8Piece(const uint8_t* data, size_t size);

}  // namespace kv
