/*
 * Puts a reversible byte transformation between the caller and the plain file stream. Read
 * transforms the bytes after the base class has delivered them, Write before it hands them on.
 * Since no byte depends on its position or its neighbours, reads and writes may start anywhere and
 * be cut into pieces.
 */
#include "foundation/encryptedfilestream.h"

#include <algorithm>
#include <array>

namespace kv {

void ScrambleBytes(const uint8_t* source, uint8_t* destination, size_t count, uint8_t key) {
    for (size_t i = 0; i < count; ++i) {
        // The inner cast cuts the sum to a byte before the xor. With key 0xA5, 0xF0 gives 0x12B,
        // cut to 0x2B, then 0x8E.
        destination[i] =
            static_cast<uint8_t>(static_cast<uint8_t>(source[i] + kCryptedStreamAddend) ^ key);
    }
}

void UnscrambleBytes(uint8_t* buffer, size_t count, uint8_t key) {
    for (size_t i = 0; i < count; ++i) {
        buffer[i] = static_cast<uint8_t>((buffer[i] ^ key) - kCryptedStreamAddend);
    }
}

TCryptedFileStream::TCryptedFileStream(const std::string& fileName, uint16_t mode)
    : TCryptedFileStream(fileName, mode, kCryptedStreamBuiltInKey) {}

TCryptedFileStream::TCryptedFileStream(const std::string& fileName, uint16_t mode, uint8_t key)
    : TFileStreamUNC("TCryptedFileStream", fileName, mode), key_(key) {}

int64_t TCryptedFileStream::Read(void* buffer, int64_t count) {
    const int64_t got = TFileStreamUNC::Read(buffer, count);
    // Only the bytes delivered are changed; the rest of the buffer stays as it was.
    if (got > 0) {
        UnscrambleBytes(static_cast<uint8_t*>(buffer), static_cast<size_t>(got), key_);
    }
    return got;
}

int64_t TCryptedFileStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) {
        return TFileStreamUNC::Write(buffer, count);
    }
    // Scrambled in pieces so a large write needs no copy of its own size.
    std::array<uint8_t, 4096> chunk;
    const auto* source = static_cast<const uint8_t*>(buffer);
    int64_t written = 0;
    while (written < count) {
        const auto n = static_cast<size_t>(std::min<int64_t>(count - written, chunk.size()));
        ScrambleBytes(source + written, chunk.data(), n, key_);
        const int64_t put = TFileStreamUNC::Write(chunk.data(), static_cast<int64_t>(n));
        if (put > 0) {
            written += put;
        }
        // A short or failed write ends the loop, and the caller gets the count written so far.
        if (put != static_cast<int64_t>(n)) {
            break;
        }
    }
    return written;
}

}  // namespace kv
