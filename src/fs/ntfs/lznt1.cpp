/*
 * Expands a sequence of LZNT1 chunks into one contiguous output, copying stored chunks and
 * replaying the tokens of compressed ones. The outer loop steps from header to header; the inner
 * ones take flag bytes and their tokens until the chunk's data ends. Back references reach only
 * into the output of their own chunk, and nothing is kept between calls.
 */
#include "fs/ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

#include "foundation/byteorder.h"
#include "foundation/logging.h"

namespace kv {

namespace {

constexpr size_t kChunkSize = 4096;

bool fail(const char* message) {
    globalLogger().Log(TLogLevel::DEBUG, message);
    return false;
}

}  // namespace

// On failure the destination keeps what was written so far and outCount gives its length.
bool DecompressBufLZ77(const uint8_t* source, uint8_t* destination, size_t sourceSize,
                       size_t destinationSize, size_t& outCount) {
    outCount = 0;
    if (source == nullptr || destination == nullptr) {
        return false;
    }
    size_t sp = 0;  // chunk header position in the source
    size_t dp = 0;  // chunk start in the destination
    // A single byte left over cannot hold a header and ends the stream as a success.
    while (sp + 2 <= sourceSize) {
        const uint16_t header = GetLE16(source + sp);
        // For header 0xB005 the low 12 bits give 5, so 6 data bytes follow, and bit 15 marks them
        // as compressed.
        const size_t length = header & 0xFFF;
        if (length == 0) {
            return true;
        }
        // The chunk's data: the length + 1 bytes after the header.
        const size_t dataStart = sp + 2;
        const size_t chunkEnd = dataStart + length + 1;
        if (chunkEnd > sourceSize) {
            return fail("DecompressBufLZ77: Error 6");
        }
        if ((header & 0x8000) == 0) {
            // Stored chunk: its bytes as they are, never more than one chunk.
            const size_t n = std::min(length + 1, kChunkSize);
            // The subtraction cannot wrap, as dp never passes destinationSize.
            if (n > destinationSize - dp) {
                return false;
            }
            std::memcpy(destination + dp, source + dataStart, n);
            dp += n;
            outCount += n;
            if (outCount >= sourceSize) {
                return true;
            }
            sp = chunkEnd;
            continue;
        }
        size_t p = 0;  // position inside the chunk's output
        size_t pos = dataStart;
        while (pos < chunkEnd) {
            // Flags are used from the lowest bit up; the last group of a chunk may have fewer than
            // 8 tokens.
            const uint8_t flags = source[pos++];
            for (int bit = 0; bit < 8 && pos < chunkEnd; ++bit) {
                if (p >= kChunkSize) {
                    return fail("DecompressBufLZ77: Error 1");
                }
                if ((flags & (1 << bit)) == 0) {
                    if (dp + p >= destinationSize) {
                        return fail("DecompressBufLZ77: Error 4");
                    }
                    destination[dp + p] = source[pos++];
                    ++p;
                    if (++outCount >= sourceSize) {
                        return true;
                    }
                    continue;
                }
                // Both bytes of a reference must belong to this chunk, or the next chunk's header
                // would be taken as part of it.
                if (pos + 2 > chunkEnd) {
                    return fail("DecompressBufLZ77: Error 6");
                }
                const uint16_t token = GetLE16(source + pos);
                pos += 2;
                // The first token has nothing to refer back to, and p - 1 below would wrap.
                if (p == 0) {
                    return fail("DecompressBufLZ77: Error 2");
                }
                // The further into the chunk, the more bits the offset needs.
                uint32_t lengthMask = 0xFFF;
                uint32_t shift = 12;
                // At p = 100, i goes 99, 49, 24, 12: three steps leave shift 9 and mask 0x1FF, so
                // 7 offset bits reach back up to 128 bytes. Up to p = 16 the split stays at 4 and
                // 12 bits.
                for (size_t i = p - 1; i >= 0x10; i >>= 1) {
                    lengthMask >>= 1;
                    --shift;
                }
                // Distance is stored less 1 and length less 3: at p = 100, token 0x1002 means 9
                // bytes back, 5 bytes long.
                const size_t distance = static_cast<size_t>(token >> shift) + 1;
                const size_t count = static_cast<size_t>(token & lengthMask) + 3;
                if (distance > p) {
                    // Would copy from before the chunk's start.
                    return fail("DecompressBufLZ77: Error 2");
                }
                if (p + count > kChunkSize || dp + p + count > destinationSize) {
                    return fail("DecompressBufLZ77: Error 3");
                }
                // Byte by byte: a copy may overlap what it writes.
                const size_t at = dp + p;
                // With distance 1 and count 5 the last byte is repeated five times, which memcpy
                // would not guarantee.
                for (size_t i = 0; i < count; ++i) {
                    destination[at + i] = destination[at + i - distance];
                }
                p += count;
                outCount += count;
                // A copy is finished before this test, so outCount can end above sourceSize,
                // though not above destinationSize.
                if (outCount >= sourceSize) {
                    return true;
                }
            }
        }
        // The next chunk's output follows directly, also when this one made fewer than 4096 bytes.
        dp += p;
        if (dp > destinationSize) {
            return fail("DecompressBufLZ77: Error 5");
        }
        sp = chunkEnd;
    }
    return true;
}

}  // namespace kv
