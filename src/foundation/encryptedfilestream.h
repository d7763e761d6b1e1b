// TCryptedFileStream: a file stream that scrambles what it writes and
// unscrambles what it reads, byte by byte, so that settings files cannot be
// read or edited casually in a text editor. It is no protection in the
// cryptographic sense: the key byte and the addend below are fixed constants
// of the file format (every shipped default configuration is scrambled with
// them), not secrets, and nothing that needs protecting may rely on them.
//
// Write: each byte b becomes ((b + addend) mod 256) xor key.
// Read: each byte s becomes ((s xor key) - addend) mod 256.
// A scrambled file therefore has exactly the length of its plain text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/unicodestream.h"

namespace kv {

// The format's fixed constants.
inline constexpr uint8_t kCryptedStreamBuiltInKey = 0xA5;
inline constexpr uint8_t kCryptedStreamAddend = 0x3B;

// The transformation on its own, for buffers that are not files.
void ScrambleBytes(const uint8_t* source, uint8_t* destination, size_t count, uint8_t key);
void UnscrambleBytes(uint8_t* buffer, size_t count, uint8_t key);

class TCryptedFileStream : public TFileStreamUNC {
public:
    // Opens (or with a create mode creates) the file as TFileStreamUNC does,
    // with the built-in key; raises what TFileStreamUNC raises.
    TCryptedFileStream(const std::string& fileName, uint16_t mode);
    // The same with the given key byte.
    TCryptedFileStream(const std::string& fileName, uint16_t mode, uint8_t key);

    // Reads through the file stream, then unscrambles the bytes read in place.
    int64_t Read(void* buffer, int64_t count) override;
    // Writes a scrambled copy; the caller's buffer is left unchanged.
    int64_t Write(const void* buffer, int64_t count) override;

    uint8_t Key() const { return key_; }

private:
    uint8_t key_;
};

}  // namespace kv
