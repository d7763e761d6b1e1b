// Page-aligned blocks kept for reuse (TAlignedBufferPool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/generalutils.h"

namespace kv {

// Blocks given back by their users, kept for the next request of the same
// size instead of going back to the allocator. A read cache that is dropped
// gives its lines here and the next one takes them: a fresh block of a few
// hundred KiB costs an mmap, page faults and later a munmap, once per line of
// every disk selected.
//
// Blocks of a size go out oldest first. The pool holds at most maxBytes in at
// most maxBlocks blocks; a block given beyond that frees the oldest. Any
// thread may take and give.
//
// With a reuse delay a block goes out only while at least reuseDelay blocks
// of its size, given after it, wait behind it. The first take of a size then
// fills the pool with reuseDelay blocks of it, so that the pool has its
// working size at once: a user that takes and gives back as many blocks as
// the last time allocates and frees nothing (a fuzzer takes a run that
// allocates more than it frees for a leak and checks the whole heap). A size
// whose delay does not fit in maxBytes is not pooled.
//
// Built with AddressSanitizer, a block in the pool is poisoned: a use of it
// after its owner gave it back is reported (use-after-poison) until the pool
// hands it out again, which the delay puts off, as the allocator's
// quarantine would. Bounds are checked as before: every block is an
// allocation of its own size.
class TAlignedBufferPool {
public:
    TAlignedBufferPool(size_t maxBytes, size_t maxBlocks, size_t reuseDelay);
    ~TAlignedBufferPool();
    TAlignedBufferPool(const TAlignedBufferPool&) = delete;
    TAlignedBufferPool& operator=(const TAlignedBufferPool&) = delete;

    // A block of size bytes whose contents are undefined: a pooled one when
    // one may go out, else a new one (AllocAlignedBuffer, which raises
    // EOutOfMemory when it cannot have one).
    TAlignedBuffer take(size_t size);
    // Keeps block, of size bytes, for a later take. Never raises: a block
    // the pool cannot keep is freed.
    void give(TAlignedBuffer block, size_t size) noexcept;

    size_t pooledBlocks() const;
    size_t pooledBytes() const;

private:
    struct Entry {
        TAlignedBuffer block;
        size_t size = 0;
    };
    struct Shelf {
        size_t size = 0;
        size_t count = 0;     // blocks of the size in the pool
        bool filled = false;  // the delay's blocks were made
    };
    bool pooled(size_t size) const;
    Shelf& shelf(size_t size);
    bool keep(Shelf& shelf, TAlignedBuffer block) noexcept;
    void dropOldest();

    const size_t maxBytes_;
    const size_t maxBlocks_;
    const size_t reuseDelay_;
    mutable std::mutex lock_;
    // Oldest first, across sizes. Room for every block the pool may hold is
    // made at the start, so that keeping and handing out blocks allocates
    // and frees nothing else (a run that took and gave as many blocks as
    // the last balances its allocations).
    std::vector<Entry> entries_;
    std::vector<Shelf> shelves_;
    size_t bytes_ = 0;
};

// True in a build with AddressSanitizer.
constexpr bool BuiltWithAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace kv
