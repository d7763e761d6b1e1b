// TSubStream: a view of another stream shifted by a base offset, so that data
// embedded in a larger stream (an image inside a found file) can be decoded as
// if it started at position 0. Reads are not limited to any length: they run
// on into whatever follows in the parent.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

namespace kv {

class TSubStream : public TStream {
public:
    // The parent stays the caller's and must outlive the view.
    TSubStream(TStream* parent, int64_t baseOffset);

    int64_t Read(void* buffer, int64_t count) override;
    // The view is for reading; nothing is written.
    int64_t Write(const void* buffer, int64_t count) override;
    // From the beginning: the parent goes to base offset + offset. Other
    // origins pass to the parent unchanged. The result is the parent's new
    // position minus the base offset; -1 when the parent refuses the move.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    TStream* parentStream() const { return parent_; }
    int64_t baseOffset() const { return baseOffset_; }

private:
    TStream* parent_;
    int64_t baseOffset_;
};

}  // namespace kv
