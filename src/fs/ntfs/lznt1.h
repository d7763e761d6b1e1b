// The LZNT1 decompressor of NTFS compressed files: a compression unit is a
// sequence of chunks, each a 16-bit header (bits 0-11: stored size - 3, bit
// 15: compressed) and up to 4096 bytes of output, written either as they are
// or as flag bytes with 8 tokens each (a literal byte, or a 16-bit back
// reference whose split between offset and length depends on the position in
// the chunk).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Decompresses sourceSize bytes at source into at most destinationSize bytes
// at destination; outCount is the number of bytes written. True at the end
// marker (a chunk header with size 0), at the end of the source, or once
// outCount reaches sourceSize; false for a damaged stream, which never makes
// a read or write outside the two buffers: every chunk, token, copy and back
// reference is checked against the source, the chunk and the destination
// first. Failures are logged at DEBUG through the global logger.
bool DecompressBufLZ77(const uint8_t* source, uint8_t* destination, size_t sourceSize,
                       size_t destinationSize, size_t& outCount);

}  // namespace kv
