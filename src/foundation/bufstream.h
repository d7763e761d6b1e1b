// TBufMemoryStream: a read-only stream over a block of memory that the caller
// owns and keeps alive for the stream's lifetime.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

namespace kv {

class TBufMemoryStream : public TCustomMemoryStream {
public:
    TBufMemoryStream(const void* memory, int64_t size);
    // Raises EStreamError "Writing to TBufMemoryStream is not supported".
    int64_t Write(const void* buffer, int64_t count) override;

protected:
    TBufMemoryStream(const char* className, const void* memory, int64_t size);
};

}  // namespace kv
