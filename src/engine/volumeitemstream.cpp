/*
 * Turns a found item into a seekable byte source. Seek sets the position without holding it
 * against the content; Read then checks it, cuts the request to what remains and moves on by the
 * bytes delivered. The size is asked of the item when a call needs it, and no copy is kept.
 */
#include "engine/volumeitemstream.h"

#include <algorithm>

#include "engine/volumes.h"

namespace kv {

TVolumeItemStream::TVolumeItemStream(TVolumeItem* item)
    : TStream("TVolumeItemStream"), item_(item) {}

int64_t TVolumeItemStream::Read(void* buffer, int64_t count) {
    if (!item_ || count <= 0) {
        return 0;
    }
    const int64_t size = item_->getSize();
    if (position_ < 0 || position_ >= size) {
        return 0;
    }
    // The check above keeps the difference at 1 or more: at position 90 of 100, a request for 50
    // becomes 10.
    count = std::min(count, size - position_);
    int64_t done = item_->readFileAt(buffer, count, position_);
    // A reader that answers with more than was asked, or a negative count,
    // must not move the position outside what was really read.
    done = std::clamp<int64_t>(done, 0, count);
    position_ += done;
    return done;
}

int64_t TVolumeItemStream::Write(const void* /*buffer*/, int64_t /*count*/) {
    return 0;
}

int64_t TVolumeItemStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t size = item_ ? item_->getSize() : 0;
    int64_t target = position_;
    switch (origin) {
        case TSeekOrigin::soBeginning:
            target = offset;
            break;
        case TSeekOrigin::soCurrent:
            if (__builtin_add_overflow(position_, offset, &target)) {
                return -1;
            }
            break;
        case TSeekOrigin::soEnd:
            if (__builtin_add_overflow(size, offset, &target)) {
                return -1;
            }
            break;
    }
    position_ = target;
    return position_;
}

bool TVolumeItemStream::SetSize(int64_t /*newSize*/) {
    return false;
}

}  // namespace kv
