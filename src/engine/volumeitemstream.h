// TVolumeItemStream: a read-only stream over the content of one found item,
// so the file viewer and the thumbnail decoders read found files in place.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

namespace kv {

class TVolumeItem;

class TVolumeItemStream : public TStream {
public:
    // The item stays the caller's and must outlive the stream.
    explicit TVolumeItemStream(TVolumeItem* item);

    // Reads from the position up to the item's size; at or beyond the end, or
    // at a negative position, nothing is read and the position stays.
    int64_t Read(void* buffer, int64_t count) override;
    // Read-only: writes nothing.
    int64_t Write(const void* buffer, int64_t count) override;
    // The position is not clamped; it may lie beyond the end or below 0.
    // A move that would overflow is refused (-1) and the position stays.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // The size is the item's; setting it does nothing.
    bool SetSize(int64_t newSize) override;

    TVolumeItem* item() const { return item_; }

private:
    TVolumeItem* item_;
    int64_t position_ = 0;
};

}  // namespace kv
