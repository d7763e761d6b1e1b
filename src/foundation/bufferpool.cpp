#include "foundation/bufferpool.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <utility>

namespace kv {

TAlignedBufferPool::TAlignedBufferPool(size_t maxBytes, size_t maxBlocks, size_t reuseDelay)
    : maxBytes_(maxBytes), maxBlocks_(maxBlocks), reuseDelay_(reuseDelay) {
    // One more than the bound: a block is kept before the oldest goes.
    entries_.reserve(maxBlocks + 1);
    shelves_.reserve(8);
}

TAlignedBufferPool::~TAlignedBufferPool() {
    std::lock_guard guard(lock_);
    while (!entries_.empty()) {
        dropOldest();
    }
}

bool TAlignedBufferPool::pooled(size_t size) const {
    return maxBlocks_ > reuseDelay_ && size <= maxBytes_ / (reuseDelay_ + 1);
}

TAlignedBufferPool::Shelf& TAlignedBufferPool::shelf(size_t size) {
    const auto found = std::find_if(shelves_.begin(), shelves_.end(),
                                    [&](const Shelf& s) { return s.size == size; });
    if (found != shelves_.end()) {
        return *found;
    }
    shelves_.push_back(Shelf{size, 0, false});
    return shelves_.back();
}

TAlignedBuffer TAlignedBufferPool::take(size_t size) {
    if (pooled(size)) {
        std::lock_guard guard(lock_);
        Shelf& s = shelf(size);
        if (!s.filled) {
            s.filled = true;
            try {
                for (size_t i = 0; i < reuseDelay_ && keep(s, AllocAlignedBuffer(size)); ++i) {
                }
            } catch (const std::exception&) {
                // Fewer blocks wait: the first ones go out sooner.
            }
            while (bytes_ > maxBytes_ || entries_.size() > maxBlocks_) {
                dropOldest();
            }
        }
        if (s.count > reuseDelay_) {
            // The oldest of the size: all others of it wait behind it.
            const auto oldest = std::find_if(entries_.begin(), entries_.end(),
                                             [&](const Entry& e) { return e.size == size; });
            TAlignedBuffer block = std::move(oldest->block);
            entries_.erase(oldest);
            --s.count;
            bytes_ -= size;
            ASAN_UNPOISON_MEMORY_REGION(block.get(), size);
            return block;
        }
    }
    return AllocAlignedBuffer(size);
}

void TAlignedBufferPool::give(TAlignedBuffer block, size_t size) noexcept {
    if (!block || !pooled(size)) {
        return;  // freed here
    }
    std::lock_guard guard(lock_);
    try {
        if (!keep(shelf(size), std::move(block))) {
            return;
        }
    } catch (...) {
        return;  // no room for a new size: the block is freed
    }
    while (bytes_ > maxBytes_ || entries_.size() > maxBlocks_) {
        dropOldest();
    }
}

// Poisons and keeps block; when there is no room for its entry it is freed.
bool TAlignedBufferPool::keep(Shelf& shelf, TAlignedBuffer block) noexcept {
    if (entries_.size() >= entries_.capacity()) {
        return false;
    }
    ASAN_POISON_MEMORY_REGION(block.get(), shelf.size);
    entries_.push_back(Entry{std::move(block), shelf.size});
    ++shelf.count;
    bytes_ += shelf.size;
    return true;
}

void TAlignedBufferPool::dropOldest() {
    if (entries_.empty()) {
        return;
    }
    Entry& oldest = entries_.front();
    // The allocator poisons it again as freed.
    ASAN_UNPOISON_MEMORY_REGION(oldest.block.get(), oldest.size);
    --shelf(oldest.size).count;
    bytes_ -= oldest.size;
    entries_.erase(entries_.begin());
}

size_t TAlignedBufferPool::pooledBlocks() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

size_t TAlignedBufferPool::pooledBytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

}  // namespace kv
