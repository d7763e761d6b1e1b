// Whether a zstd file that begins at one place ends at another. A frame has
// its own end: after its header come blocks, each with a 3-byte header
// stating its type and size, up to the one flagged last, then a 4-byte
// checksum when the frame header says so. The blocks are stepped over by
// their headers alone (nothing is decompressed); frames and skippable frames
// may follow one another, and the last must end right at the end.
#pragma once

#include <cstdint>

#include "carving/analysers/streamend.h"

namespace kv {

class TDataStream;

// Reads no further than end; moves the stream's position.
TStreamEnd zstdStreamEndsAt(TDataStream& stream, int64_t begin, int64_t end);

}  // namespace kv
