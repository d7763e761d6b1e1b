// Little-endian writers for hand-made on-disk structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvtest {

// Stores integers least significant byte first, whatever the host's byte order. The writers
// overwrite existing bytes and never grow the buffer, so the caller must size it to hold the
// offset plus the value's width; nothing here checks that.
inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The low 32 bits of v, little-endian, at p.
inline void PutLE32(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void PutLE64(uint8_t* p, uint64_t v) {
    PutLE32(p, v);
    // PutLE32 keeps only the low 32 bits, so the upper half is shifted down first.
    PutLE32(p + 4, v >> 32);
}

}  // namespace kvtest
