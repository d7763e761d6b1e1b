// TDataBlock: a memory block of equally sized elements, either owned by the
// object or borrowed from a caller. The engine's scan buffer, the read cache
// and the file-system readers pass their bytes around in one.
//
// Sizes are 64-bit. Bad arguments and failed allocations are logged and
// reported through a false result, never raised; a request whose size cannot
// be computed (a negative value, a product or an end that overflows) is
// refused before any memory is touched.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "foundation/common.h"

namespace kv {

class TDataBlock : public TBaseObject {
public:
    // Element size and count above this are logged as suspicious where the
    // sizes are checked (realloc, setPtr), but still honoured.
    static constexpr int64_t kMaxCheckedSize = 8388608;

    TDataBlock();
    ~TDataBlock() override;

    uint8_t* memory() const { return memory_; }
    int64_t memsize() const { return memsize_; }
    int64_t memcount() const { return memcount_; }
    bool owning() const { return owned_ && memory_ == owned_.get(); }

    // Element count times element size, in bytes.
    int64_t getSize() const { return memsize_ * memcount_; }

    // Releases the current block, then allocates memsize × memcount bytes
    // (contents undefined) owned by the object. On failure logs "alloc failed"
    // and leaves the object empty.
    bool alloc(int64_t memsize, int64_t memcount);

    // Resizes an owned block keeping its contents up to the smaller size (or
    // allocates one when none is owned; while borrowing, the block kept from
    // before is reused, its contents undefined). On failure the old block
    // stays.
    bool realloc(int64_t memsize, int64_t memcount);

    // Frees an owned block; the object is empty afterwards.
    void release();

    // Borrows memsize × memcount bytes at ptr, which the object never frees.
    // An owned block is kept aside for the next realloc: a reader that lends
    // out memory and copies into its own by turns (a cache's lines, bytes
    // across two of them) allocates once, not at each turn. Refused (object
    // unchanged) for a negative or overflowing size and for a nil pointer
    // with a non-zero size.
    bool setPtr(void* ptr, int64_t memsize, int64_t memcount);

    // Copies memsize × memcount bytes from src into the block at the byte
    // offset; 0 for the size or the count stands for the block's own. Copies
    // nothing unless the bytes fit the block.
    bool initWithData(const void* src, int64_t offset, int64_t memsize, int64_t memcount);

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    uint8_t* memory_ = nullptr;
    int64_t memcount_ = 0;
    int64_t memsize_ = 0;
    // The block the object owns: memory_ while owning, kept aside while
    // borrowing.
    std::unique_ptr<uint8_t, FreeDeleter> owned_;
    int64_t ownedBytes_ = 0;
};

}  // namespace kv
