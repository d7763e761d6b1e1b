#include "carving/analysers/textencoding.h"

#include <array>

namespace kv {

namespace {

// How a byte counts in a text: never in text, plain ASCII, ISO-8859, or
// non-ISO extended ASCII (Mac, IBM PC). The table is libmagic's, so that the
// encodings we find are the ones it finds.
enum TCharClass : uint8_t { F, T, I, X };

constexpr std::array<TCharClass, 256> makeCharClasses() {
    std::array<TCharClass, 256> classes{};
    for (size_t c = 0; c < 256; ++c) {
        if (c >= 0xA0) {
            classes[c] = I;
        } else if (c >= 0x80) {
            classes[c] = c == 0x85 ? T : X;  // 0x85: "next line"
        } else if (c >= 0x20) {
            classes[c] = c == 0x7F ? F : T;
        } else {
            // BEL BS HT LF VT FF CR, and ESC.
            classes[c] = (c >= 7 && c <= 13) || c == 0x1B ? T : F;
        }
    }
    return classes;
}

constexpr std::array<TCharClass, 256> kCharClasses = makeCharClasses();

// EBCDIC to ASCII, as libmagic converts before its EBCDIC tests.
constexpr std::array<uint8_t, 256> kEbcdicToAscii = {
    0,   1,   2,   3,   156, 9,   134, 127, 151, 141, 142, 11,   12,  13,  14,  15,   16,  17,  18,
    19,  157, 133, 8,   135, 24,  25,  146, 143, 28,  29,  30,   31,  128, 129, 130,  131, 132, 10,
    23,  27,  136, 137, 138, 139, 140, 5,   6,   7,   144, 145,  22,  147, 148, 149,  150, 4,   152,
    153, 154, 155, 20,  21,  158, 26,  ' ', 160, 161, 162, 163,  164, 165, 166, 167,  168, 213, '.',
    '<', '(', '+', '|', '&', 169, 170, 171, 172, 173, 174, 175,  176, 177, '!', '$',  '*', ')', ';',
    '~', '-', '/', 178, 179, 180, 181, 182, 183, 184, 185, 203,  ',', '%', '_', '>',  '?', 186, 187,
    188, 189, 190, 191, 192, 193, 194, '`', ':', '#', '@', '\'', '=', '"', 195, 'a',  'b', 'c', 'd',
    'e', 'f', 'g', 'h', 'i', 196, 197, 198, 199, 200, 201, 202,  'j', 'k', 'l', 'm',  'n', 'o', 'p',
    'q', 'r', '^', 204, 205, 206, 207, 208, 209, 229, 's', 't',  'u', 'v', 'w', 'x',  'y', 'z', 210,
    211, 212, '[', 214, 215, 216, 217, 218, 219, 220, 221, 222,  223, 224, 225, 226,  227, 228, ']',
    230, 231, '{', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I',  232, 233, 234, 235,  236, 237, '}',
    'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 238, 239, 240,  241, 242, 243, '\\', 159, 'S', 'T',
    'U', 'V', 'W', 'X', 'Y', 'Z', 244, 245, 246, 247, 248, 249,  '0', '1', '2', '3',  '4', '5', '6',
    '7', '8', '9', 250, 251, 252, 253, 254, 255,
};

// The widest class among the bytes (T < I < X), or F when one never
// appears in text.
TCharClass widestClass(const uint8_t* data, size_t size) {
    TCharClass widest = T;
    for (size_t i = 0; i < size; ++i) {
        const TCharClass c = kCharClasses[data[i]];
        if (c == F) {
            return F;
        }
        widest = c > widest ? c : widest;
    }
    return widest;
}

bool isUtf7Signature(const uint8_t* data, size_t size) {
    return size > 4 && data[0] == '+' && data[1] == '/' && data[2] == 'v' &&
           (data[3] == '8' || data[3] == '9' || data[3] == '+' || data[3] == '/');
}

// The second byte of a sequence may lie in a narrower range than 80-BF, so
// that no sequence is overlong, a surrogate or past U+10FFFF.
bool secondByteFits(uint8_t lead, uint8_t second) {
    switch (lead) {
        case 0xE0:
            return second >= 0xA0 && second <= 0xBF;
        case 0xED:
            return second >= 0x80 && second <= 0x9F;
        case 0xF0:
            return second >= 0x90 && second <= 0xBF;
        case 0xF4:
            return second >= 0x80 && second <= 0x8F;
        default:
            return second >= 0x80 && second <= 0xBF;
    }
}

// UTF-8 as libmagic reads it: an ASCII control character or a broken
// sequence is no UTF-8; a sequence cut by the end of the buffer is, but does
// not count as one. With multiByteNeeded, true only when a whole multi-byte
// sequence was seen.
bool looksUtf8(const uint8_t* data, size_t size, bool multiByteNeeded) {
    bool multiByte = false;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t lead = data[i];
        if (lead < 0x80) {
            if (kCharClasses[lead] != T) {
                return false;
            }
            continue;
        }
        if (lead < 0xC2 || lead > 0xF4) {
            return false;
        }
        const size_t following = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        for (size_t n = 0; n < following; ++n) {
            if (++i >= size) {
                return multiByte || !multiByteNeeded;
            }
            if ((data[i] & 0xC0) != 0x80 || (n == 0 && !secondByteFits(lead, data[i]))) {
                return false;
            }
        }
        multiByte = true;
    }
    return multiByte || !multiByteNeeded;
}

bool looksUtf32(const uint8_t* data, size_t size) {
    if (size < 4) {
        return false;
    }
    const bool little = data[0] == 0xFF && data[1] == 0xFE && data[2] == 0 && data[3] == 0;
    const bool big = data[0] == 0 && data[1] == 0 && data[2] == 0xFE && data[3] == 0xFF;
    if (!little && !big) {
        return false;
    }
    for (size_t i = 4; i + 3 < size; i += 4) {
        const uint32_t c =
            little ? data[i] | data[i + 1] << 8 | data[i + 2] << 16 | uint32_t{data[i + 3]} << 24
                   : data[i + 3] | data[i + 2] << 8 | data[i + 1] << 16 | uint32_t{data[i]} << 24;
        if (c == 0xFFFE || (c < 128 && kCharClasses[c] != T)) {
            return false;
        }
    }
    return true;
}

bool looksUtf16(const uint8_t* data, size_t size) {
    if (size < 2) {
        return false;
    }
    const bool little = data[0] == 0xFF && data[1] == 0xFE;
    const bool big = data[0] == 0xFE && data[1] == 0xFF;
    if (!little && !big) {
        return false;
    }
    uint32_t high = 0;  // a pending high surrogate, plus one
    for (size_t i = 2; i + 1 < size; i += 2) {
        uint32_t c = little ? data[i] | data[i + 1] << 8 : data[i + 1] | data[i] << 8;
        if (c == 0xFFFE || c == 0xFFFF || (c >= 0xFDD0 && c <= 0xFDEF)) {
            return false;
        }
        if (high != 0) {
            if (c < 0xDC00 || c > 0xDFFF) {
                return false;
            }
            c = 0x10000 + 0x400 * (high - 1) + (c - 0xDC00);
            high = 0;
        }
        if (c < 128 && kCharClasses[c] != T) {
            return false;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            high = c - 0xD800 + 1;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool looksEbcdic(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const TCharClass c = kCharClasses[kEbcdicToAscii[data[i]]];
        if (c != T && c != I) {
            return false;
        }
    }
    return true;
}

}  // namespace

TTextEncoding DetectTextEncoding(const uint8_t* data, size_t size) {
    const TCharClass widest = widestClass(data, size);
    if (widest == T) {
        return isUtf7Signature(data, size) ? TTextEncoding::Utf7 : TTextEncoding::Ascii;
    }
    if (size > 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF &&
        looksUtf8(data + 3, size - 3, false)) {
        return TTextEncoding::Utf8Bom;
    }
    if (looksUtf8(data, size, true)) {
        return TTextEncoding::Utf8;
    }
    if (looksUtf32(data, size)) {
        return TTextEncoding::Utf32;
    }
    if (looksUtf16(data, size)) {
        return TTextEncoding::Utf16;
    }
    if (widest == I) {
        return TTextEncoding::Latin1;
    }
    if (widest == X) {
        return TTextEncoding::Extended;
    }
    return looksEbcdic(data, size) ? TTextEncoding::Ebcdic : TTextEncoding::Binary;
}

bool LooksUtf8Piece(const uint8_t* data, size_t size) {
    size_t skip = 0;
    while (skip < 3 && skip < size && (data[skip] & 0xC0) == 0x80) {
        ++skip;
    }
    return looksUtf8(data + skip, size - skip, false);
}

}  // namespace kv
