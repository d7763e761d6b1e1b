// Whether a gzip file that begins at one place ends at another. Each member
// has its own end: its deflate data's last block, then an 8-byte trailer
// whose length is what the data inflates to. The members are walked by
// their symbols (deflatewalk.h), no output made, so the trailer's check value
// is not compared; the last member must end right at the end.
#pragma once

#include <cstdint>

#include "carving/analysers/streamend.h"

namespace kv {

class TComfortDataStream;
class TDeflateWalk;

// Reads no further than end; moves the stream's position.
TStreamEnd gzipStreamEndsAt(TComfortDataStream& stream, TDeflateWalk& walker, int64_t begin,
                            int64_t end);

}  // namespace kv
