#include "disks/cachelines.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "foundation/bufferpool.h"
#include "foundation/exceptions.h"

namespace kv {

namespace {

constexpr size_t kHugeBlock = size_t{2} << 20;
// Lines smaller than this are those of a cache of a few KiB (a partition
// table's): their block is kept in small pages, so that it takes room only
// as far as lines are used, not a whole huge page for some 40 KiB.
constexpr size_t kHugePageLine = size_t{64} << 10;

// Sizes that tile a block, all of them whole pages.
bool CutFromBlocks(size_t bytes) {
    return bytes >= 4096 && bytes <= kHugeBlock && kHugeBlock % bytes == 0;
}

// The lines of other sizes, kept up to the largest default cache's worth
// (8 MiB: a fixed disk's sixteen 512-KiB lines). Built with
// AddressSanitizer the pool is larger and a line waits behind 16 others
// before it goes out again (see TAlignedBufferPool).
TAlignedBufferPool& LinePool() {
    constexpr bool asan = BuiltWithAddressSanitizer();
    // Never destroyed: a cache may be dropped while the program exits.
    static auto* const pool = new TAlignedBufferPool(asan ? size_t{32} << 20 : size_t{8} << 20,
                                                     asan ? 256 : 64, asan ? 16 : 0);
    return *pool;
}

// The lines cut from huge-page blocks, per size: those given back wait in a
// ring, oldest first, with room for every line of the size ever cut, so
// that giving one back never allocates.
class TLineBlocks {
public:
    uint8_t* take(size_t bytes) {
        std::lock_guard guard(lock_);
        TShelf& shelf = shelfOf(bytes);
        if (shelf.waiting == 0) {
            cutBlock(shelf);
        }
        uint8_t* line = shelf.ring[shelf.oldest];
        shelf.oldest = (shelf.oldest + 1) % shelf.ring.size();
        --shelf.waiting;
        ASAN_UNPOISON_MEMORY_REGION(line, bytes);
        return line;
    }

    void give(uint8_t* line, size_t bytes) noexcept {
        std::lock_guard guard(lock_);
        // The line came from its size's shelf, which is there since.
        const auto shelf = std::find_if(shelves_.begin(), shelves_.end(),
                                        [&](const TShelf& s) { return s.bytes == bytes; });
        ASAN_POISON_MEMORY_REGION(line, bytes);
        shelf->ring[(shelf->oldest + shelf->waiting) % shelf->ring.size()] = line;
        ++shelf->waiting;
    }

private:
    struct TShelf {
        size_t bytes = 0;
        std::vector<uint8_t*> ring;
        size_t oldest = 0;   // the ring's first waiting line
        size_t waiting = 0;  // lines in the ring
    };

    TShelf& shelfOf(size_t bytes) {
        const auto found = std::find_if(shelves_.begin(), shelves_.end(),
                                        [&](const TShelf& s) { return s.bytes == bytes; });
        if (found != shelves_.end()) {
            return *found;
        }
        shelves_.push_back(TShelf{bytes, {}, 0, 0});
        return shelves_.back();
    }

    // A new block's lines into the shelf, whose ring is empty: every line
    // cut before is out with a cache.
    void cutBlock(TShelf& shelf) {
        const size_t lines = kHugeBlock / shelf.bytes;
        std::vector<uint8_t*> ring(shelf.ring.size() + lines);
        blocks_.reserve(blocks_.size() + 1);
        auto* block = static_cast<uint8_t*>(std::aligned_alloc(kHugeBlock, kHugeBlock));
        if (block == nullptr) {
            throw EOutOfMemory("Out of memory");
        }
        // Asked for, not required: without huge pages the block is as any
        // other.
        (void)madvise(block, kHugeBlock,
                      shelf.bytes >= kHugePageLine ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
        blocks_.push_back(block);
        for (size_t i = 0; i < lines; ++i) {
            ring[i] = block + i * shelf.bytes;
            ASAN_POISON_MEMORY_REGION(ring[i], shelf.bytes);
        }
        shelf.ring = std::move(ring);
        shelf.oldest = 0;
        shelf.waiting = lines;
    }

    std::mutex lock_;
    std::vector<TShelf> shelves_;
    std::vector<uint8_t*> blocks_;
};

TLineBlocks& LineBlocks() {
    // Never destroyed: a cache may be dropped while the program exits.
    static auto* const blocks = new TLineBlocks();
    return *blocks;
}

}  // namespace

uint8_t* TakeCacheLine(size_t bytes) {
    if (CutFromBlocks(bytes)) {
        return LineBlocks().take(bytes);
    }
    return LinePool().take(bytes).release();
}

void GiveCacheLine(uint8_t* line, size_t bytes) noexcept {
    if (line == nullptr) {
        return;
    }
    if (CutFromBlocks(bytes)) {
        LineBlocks().give(line, bytes);
    } else {
        LinePool().give(TAlignedBuffer(line), bytes);
    }
}

}  // namespace kv
