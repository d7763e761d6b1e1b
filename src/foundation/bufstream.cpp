/*
 * Hands a caller's memory block to the base stream for reading and refuses every write with an
 * error naming the class.
 */
#include "foundation/bufstream.h"

#include <string>

namespace kv {

TBufMemoryStream::TBufMemoryStream(const void* memory, int64_t size)
    : TBufMemoryStream("TBufMemoryStream", memory, size) {}

TBufMemoryStream::TBufMemoryStream(const char* className, const void* memory, int64_t size)
    : TCustomMemoryStream(className) {
    // A negative size counts as zero.
    SetPointer(static_cast<const uint8_t*>(memory), size < 0 ? 0 : size);
    position_ = 0;
}

int64_t TBufMemoryStream::Write(const void*, int64_t) {
    throw EStreamError("Writing to " + std::string(ClassName()) + " is not supported");
}

}  // namespace kv
