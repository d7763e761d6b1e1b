/*
 * Keeps two pointers apart: owned_ holds the block the object must free, memory_ the block its
 * callers see. They are equal after alloc or realloc, while setPtr moves memory_ alone and leaves
 * owned_ in reserve. Because ownedBytes_ records the reserve's capacity, realloc can return to it
 * without a new allocation. The sizes pass through byteSize before they reach an allocation or a
 * copy, so getSize never multiplies a pair that overflows.
 */
#include "foundation/datablock.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

// The byte size of memcount elements of memsize bytes; false when either is
// negative or the product does not fit.
bool byteSize(int64_t memsize, int64_t memcount, int64_t& bytes) {
    if (memsize < 0 || memcount < 0) {
        return false;
    }
    return !__builtin_mul_overflow(memsize, memcount, &bytes);
}

bool outsideCheckedRange(int64_t v) {
    return v < 0 || v > TDataBlock::kMaxCheckedSize;
}

// malloc and realloc may answer a request for 0 bytes with nil.
size_t allocationSize(int64_t bytes) {
    return static_cast<size_t>(std::max<int64_t>(bytes, 1));
}

}  // namespace

TDataBlock::TDataBlock() : TBaseObject("TDataBlock") {}

TDataBlock::~TDataBlock() {
    release();
}

bool TDataBlock::alloc(int64_t memsize, int64_t memcount) {
    release();
    int64_t bytes = 0;
    uint8_t* block = nullptr;
    if (byteSize(memsize, memcount, bytes)) {
        block = static_cast<uint8_t*>(std::malloc(allocationSize(bytes)));
    }
    if (block == nullptr) {
        Log(TLogLevel::ERROR, "alloc failed");
        return false;
    }
    owned_.reset(block);
    ownedBytes_ = bytes;
    memory_ = block;
    memsize_ = memsize;
    memcount_ = memcount;
    return true;
}

bool TDataBlock::realloc(int64_t memsize, int64_t memcount) {
    if (outsideCheckedRange(memsize) || outsideCheckedRange(memcount)) {
        Log(TLogLevel::ERROR, "realloc: incorrect parameters! (memsize=%d, memcount=%d)", memsize,
            memcount);
    }
    int64_t bytes = 0;
    if (!byteSize(memsize, memcount, bytes)) {
        return false;
    }
    // With nothing owned there is nothing to resize. The alloc also drops a borrowed pointer, and
    // the borrowed bytes are not copied.
    if (!owned_) {
        return alloc(memsize, memcount);
    }
    // The reserve is large enough, so only the view changes. ownedBytes_ keeps the full capacity:
    // with 4096 bytes in reserve, a request for 512 × 1 makes getSize 512 and leaves ownedBytes_
    // at 4096.
    if (!owning() && bytes <= ownedBytes_) {
        memory_ = owned_.get();
        memsize_ = memsize;
        memcount_ = memcount;
        return true;
    }
    // When this fails the old block is still valid and still held by owned_, so returning early
    // leaves the object as it was.
    void* block = std::realloc(owned_.get(), allocationSize(bytes));
    if (block == nullptr) {
        Log(TLogLevel::ERROR, "realloc failed");
        return false;
    }
    (void)owned_.release();  // realloc has already freed or reused the old block
    owned_.reset(static_cast<uint8_t*>(block));
    ownedBytes_ = bytes;
    memory_ = owned_.get();
    memsize_ = memsize;
    memcount_ = memcount;
    return true;
}

void TDataBlock::release() {
    owned_.reset();
    ownedBytes_ = 0;
    memory_ = nullptr;
    memsize_ = 0;
    memcount_ = 0;
}

bool TDataBlock::setPtr(void* ptr, int64_t memsize, int64_t memcount) {
    if (ptr == nullptr || outsideCheckedRange(memsize) || outsideCheckedRange(memcount)) {
        Log(TLogLevel::ERROR, "setPtr: incorrect parameters! (memsize=%d, memcount=%d, ptr=%p)",
            memsize, memcount, static_cast<const void*>(ptr));
    }
    int64_t bytes = 0;
    if (!byteSize(memsize, memcount, bytes) || (ptr == nullptr && bytes != 0)) {
        return false;
    }
    memory_ = static_cast<uint8_t*>(ptr);
    memsize_ = memsize;
    memcount_ = memcount;
    return true;
}

bool TDataBlock::initWithData(const void* src, int64_t offset, int64_t memsize, int64_t memcount) {
    if (memsize == 0) {
        memsize = memsize_;
    }
    if (memcount == 0) {
        memcount = memcount_;
    }
    int64_t bytes = 0;
    int64_t end = 0;
    // With 8 elements of 512 bytes, one element at offset 3584 ends at 4096 and fits; at offset
    // 3585 it is refused.
    const bool fits = byteSize(memsize, memcount, bytes) && offset >= 0 &&
                      !__builtin_add_overflow(bytes, offset, &end) && end <= getSize() &&
                      (src != nullptr || bytes == 0);
    if (!fits) {
        Log(TLogLevel::ERROR,
            "initWithData: incorrect data size (msize=%d, mcount=%d, ofs=%d, getSize=%d)", memsize,
            memcount, offset, getSize());
        return false;
    }
    // Zero bytes may come with nil pointers, which memmove must not be given.
    if (bytes != 0) {
        // The source may lie inside the block itself.
        std::memmove(memory_ + offset, src, static_cast<size_t>(bytes));
    }
    return true;
}

}  // namespace kv
