// Storage for many objects of one size (TFixedSizePool).
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace kv {

// Room for objects of one size, carved from blocks of 2 MiB that the system
// backs with huge pages where it gives them on request. A volume of a
// million files makes a million items: taken one by one from the allocator,
// their first touch costs a page fault every dozen items, more than reading
// their entries. Room given back is kept for the next object of the size;
// the blocks stay with the pool. Any thread may take and give.
//
// Built with AddressSanitizer, every object is an allocation of its own, so
// that bounds and uses after free are checked as before.
class TFixedSizePool {
public:
    // Room is aligned to alignment (a power of two, at most that of any
    // object, which is the default); a class's own pool asks for the class's
    // alignment, so that its objects lie without gaps.
    explicit TFixedSizePool(size_t size, size_t alignment = alignof(std::max_align_t));
    ~TFixedSizePool();
    TFixedSizePool(const TFixedSizePool&) = delete;
    TFixedSizePool& operator=(const TFixedSizePool&) = delete;

    size_t size() const { return objectSize_; }
    // Room for one object of the pool's size, aligned as asked;
    // raises std::bad_alloc when there is none.
    void* take();
    // Gives back room that take handed out.
    void give(void* room) noexcept;
    // For a class's own operator new and delete: objects of the pool's size
    // come from the pool, those of a class derived from it (larger) from the
    // allocator.
    void* takeFor(size_t size) { return size == objectSize_ ? take() : ::operator new(size); }
    void giveFrom(void* room, size_t size) noexcept {
        if (size == objectSize_) {
            give(room);
        } else {
            ::operator delete(room);
        }
    }

private:
    struct FreeRoom {
        FreeRoom* next;
    };
    const size_t objectSize_;
    // The room each object takes in a block.
    const size_t size_;
    std::mutex lock_;
    FreeRoom* free_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::vector<void*> blocks_;
};

}  // namespace kv
