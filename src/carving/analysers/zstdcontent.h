// Whether a zstd stream's frames hold the bytes they were made of. The
// walk of its blocks (zstdstreamend.h) checks where a frame ends, not what
// its blocks hold: a stream with a block of other bytes inside still ends
// right. Decoded, a frame that keeps a checksum of its content tells
// whether the content is its own, and a block that does not decode is not.
// The content is thrown away as it comes (bounded memory); frames whose
// window is larger than the check allows are left unchecked.
#pragma once

#include <cstdint>

namespace kv {

class TDataStream;

enum class TZstdContent {
    Matches,    // every frame decoded, its checksum (where kept) matched
    Differs,    // a checksum that does not match, or a block that does not decode
    Unchecked,  // not read or not decoded (a window too large, no memory)
};

// Reads the stream's bytes from begin to end; moves its position.
TZstdContent zstdContentAt(TDataStream& stream, int64_t begin, int64_t end);

}  // namespace kv
