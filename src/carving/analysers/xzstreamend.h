// Whether an xz stream that begins at one place ends at another. The format
// has its own end: a 12-byte footer (a CRC-32, the index's size, the
// header's flags again, "YZ") after an index whose records state the size
// of every block. The footer found at the end is this stream's only where
// those sizes lead back to its header; streams may follow one another,
// each padded with zeros to a multiple of 4 bytes.
#pragma once

#include <cstdint>

#include "carving/analysers/streamend.h"

namespace kv {

class TDataStream;

// Moves the stream's position.
TStreamEnd xzStreamEndsAt(TDataStream& stream, int64_t begin, int64_t end);

}  // namespace kv
