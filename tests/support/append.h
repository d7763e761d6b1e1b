// Big- and little-endian appenders for hand-made files and structures.
#pragma once

#include <cstdint>
#include <vector>

namespace kvtest {

// The low `bytes` bytes of v, least significant first.
inline void AppendLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// The low `bytes` bytes of v, most significant first.
inline void AppendBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

inline void AppendLE16(std::vector<uint8_t>& out, uint16_t v) {
    AppendLE(out, v, 2);
}
inline void AppendLE32(std::vector<uint8_t>& out, uint32_t v) {
    AppendLE(out, v, 4);
}
inline void AppendLE64(std::vector<uint8_t>& out, uint64_t v) {
    AppendLE(out, v, 8);
}
inline void AppendBE16(std::vector<uint8_t>& out, uint16_t v) {
    AppendBE(out, v, 2);
}
inline void AppendBE24(std::vector<uint8_t>& out, uint32_t v) {
    AppendBE(out, v, 3);
}
inline void AppendBE32(std::vector<uint8_t>& out, uint32_t v) {
    AppendBE(out, v, 4);
}
inline void AppendBE64(std::vector<uint8_t>& out, uint64_t v) {
    AppendBE(out, v, 8);
}

}  // namespace kvtest
