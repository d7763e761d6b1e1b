// Page-aligned blocks kept for reuse (TAlignedBufferPool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "foundation/generalutils.h"

namespace kv {

// Blocks given back by their users, kept for the next request of the same
// size instead of going back to the allocator. A read cache that is dropped
// gives its lines here and the next one takes them: a fresh block of a few
// hundred KiB costs an mmap, page faults and later a munmap, once per line of
// every disk selected.
//
// Blocks go out by exact size, oldest first. The pool holds at most maxBytes
// in at most maxBlocks blocks; a block given beyond that frees the oldest.
// Any thread may take and give.
//
// Built with AddressSanitizer, a block in the pool is poisoned: a use of it
// after its owner gave it back is reported (use-after-poison) until the pool
// hands it out again, and it is handed out again only after reuseDelay more
// blocks were given, so a stale pointer stays caught for a while after its
// owner is gone, as the allocator's quarantine would catch it. Bounds are
// checked as before: every block is an allocation of its own size.
class TAlignedBufferPool {
public:
    TAlignedBufferPool(size_t maxBytes, size_t maxBlocks, uint64_t reuseDelay);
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
        uint64_t given = 0;  // the count of gives when it came in
    };
    void dropOldest();

    const size_t maxBytes_;
    const size_t maxBlocks_;
    const uint64_t reuseDelay_;
    mutable std::mutex lock_;
    std::deque<Entry> entries_;  // oldest first
    size_t bytes_ = 0;
    uint64_t gives_ = 0;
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
