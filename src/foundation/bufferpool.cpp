#include "foundation/bufferpool.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <utility>

namespace kv {

TAlignedBufferPool::TAlignedBufferPool(size_t maxBytes, size_t maxBlocks, uint64_t reuseDelay)
    : maxBytes_(maxBytes), maxBlocks_(maxBlocks), reuseDelay_(reuseDelay) {}

TAlignedBufferPool::~TAlignedBufferPool() {
    std::lock_guard guard(lock_);
    while (!entries_.empty()) {
        dropOldest();
    }
}

TAlignedBuffer TAlignedBufferPool::take(size_t size) {
    {
        std::lock_guard guard(lock_);
        const auto ready = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
            return e.size == size && gives_ - e.given > reuseDelay_;
        });
        if (ready != entries_.end()) {
            TAlignedBuffer block = std::move(ready->block);
            bytes_ -= ready->size;
            entries_.erase(ready);
            ASAN_UNPOISON_MEMORY_REGION(block.get(), size);
            return block;
        }
    }
    return AllocAlignedBuffer(size);
}

void TAlignedBufferPool::give(TAlignedBuffer block, size_t size) noexcept {
    if (!block) {
        return;
    }
    if (size > maxBytes_ || maxBlocks_ == 0) {
        return;  // freed here
    }
    std::lock_guard guard(lock_);
    try {
        entries_.push_back(Entry{nullptr, size, gives_});
    } catch (...) {
        return;
    }
    ASAN_POISON_MEMORY_REGION(block.get(), size);
    entries_.back().block = std::move(block);
    bytes_ += size;
    ++gives_;
    while (bytes_ > maxBytes_ || entries_.size() > maxBlocks_) {
        dropOldest();
    }
}

void TAlignedBufferPool::dropOldest() {
    Entry& oldest = entries_.front();
    // The allocator poisons it again as freed.
    ASAN_UNPOISON_MEMORY_REGION(oldest.block.get(), oldest.size);
    bytes_ -= oldest.size;
    entries_.pop_front();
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
