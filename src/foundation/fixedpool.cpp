#include "foundation/fixedpool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "foundation/bufferpool.h"

namespace kv {

namespace {

constexpr size_t kBlockSize = size_t{2} << 20;

// The room an object takes in a block: its size rounded up so that the next
// one is aligned too, and room enough to keep a given-back object listed.
size_t roomSize(size_t size, size_t alignment) {
    alignment = std::max(alignment, alignof(void*));
    return (std::max(size, sizeof(void*)) + alignment - 1) / alignment * alignment;
}

}  // namespace

TFixedSizePool::TFixedSizePool(size_t size, size_t alignment)
    : objectSize_(size), size_(roomSize(size, alignment)) {}

TFixedSizePool::~TFixedSizePool() {
    for (void* block : blocks_) {
        std::free(block);
    }
}

void* TFixedSizePool::take() {
    if constexpr (BuiltWithAddressSanitizer()) {
        return ::operator new(objectSize_);
    }
    std::lock_guard guard(lock_);
    if (free_ != nullptr) {
        FreeRoom* room = free_;
        free_ = room->next;
        return room;
    }
    if (next_ == nullptr || static_cast<size_t>(end_ - next_) < size_) {
        blocks_.reserve(blocks_.size() + 1);
        void* block = std::aligned_alloc(kBlockSize, kBlockSize);
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        // Asked for, not required: without huge pages the block is as any other.
        (void)madvise(block, kBlockSize, MADV_HUGEPAGE);
        blocks_.push_back(block);
        next_ = static_cast<char*>(block);
        end_ = next_ + kBlockSize;
    }
    void* room = next_;
    next_ += size_;
    return room;
}

void TFixedSizePool::give(void* room) noexcept {
    if (room == nullptr) {
        return;
    }
    if constexpr (BuiltWithAddressSanitizer()) {
        ::operator delete(room);
        return;
    }
    std::lock_guard guard(lock_);
    auto* freed = static_cast<FreeRoom*>(room);
    freed->next = free_;
    free_ = freed;
}

}  // namespace kv
