// The read cache over a disk.
#include "disks/disks.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "disks/cachelines.h"
#include "foundation/generalutils.h"

namespace kv {

// ---- Read cache -------------------------------------------------------------

namespace {

// Whether the blocks [from, from + count) of a line came from the medium. A
// source that gave a line up names the blocks it handed back as zeros (a bad
// area that starts inside the line); the blocks before it were read, and a
// boot sector or a table in front of the bad area is sound. A source that
// named none failed the line as a whole.
bool PieceWasRead(bool lineComplete, const TReadDoubts& lineDoubts, uint64_t from, uint64_t count) {
    if (lineComplete) {
        return true;
    }
    // Without named doubts nothing tells which part of the line failed, so no piece of it counts
    // as read.
    if (lineDoubts.empty()) {
        return false;
    }
    // Two half-open ranges overlap when each starts before the other ends. With zeros noted for
    // blocks 100 to 107, a piece of 8 blocks from 0 passes, while one from 96 fails because 100 <
    // 104 and 96 < 108. Doubts with another phrase in bytes do not fail the piece here; they only
    // count in ReadTally.
    return std::none_of(lineDoubts.begin(), lineDoubts.end(), [&](const TReadDoubt& d) {
        return d.bytes == TDisk::kZerosPhrase && d.firstBlock < from + count &&
               from < d.firstBlock + d.blockCount;
    });
}

}  // namespace

// The size travels with the deleter, so a line goes back with the byte count it was taken with.
void TCacheLineRelease::operator()(uint8_t* block) const {
    GiveCacheLine(block, bytes);
}

// A line for the cache's size, one kept or new; raises EOutOfMemory when
// none can be had.
TCachedDisk::LineBuffer TCachedDisk::takeLine() {
    // blocksPerRead is set once in the constructor and setCacheSize leaves it alone, so lines keep
    // one size. That is what lets getBlockPtr hand an evicted line's buffer to a new line.
    const size_t bytes = static_cast<size_t>(blocksPerRead) * blockSize;
    return LineBuffer(TakeCacheLine(bytes), TCacheLineRelease{bytes});
}

// A seqlock writer: the sequence is odd from before the first change to after
// the last, so an unlocked reader that saw the same even value before and
// after reading the snapshot knows it read one consistent, current state.
struct TCachedDisk::WriteSection {
    // Must be created with lock_ held and after the guard, so that it ends before the lock is
    // released. Writers are then serialised, and a plain load and store is enough to step the
    // sequence, for example from 6 to 7 here and to 8 at the end. The release fence keeps the
    // changes that follow from being seen without the odd value.
    explicit WriteSection(TCachedDisk& cache) : cache_(cache) {
        const uint64_t s = cache_.sequence_.load(std::memory_order_relaxed);
        cache_.sequence_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        // Each write section withdraws the lent line from the unlocked path. Only the single-line
        // branch of getOfsDataLocked publishes one again, so after any other locked change the
        // next getOfsData takes the lock.
        cache_.lentData_.store(nullptr, std::memory_order_relaxed);
    }
    ~WriteSection() {
        const uint64_t s = cache_.sequence_.load(std::memory_order_relaxed);
        // The release store pairs with the acquire load in getOfsData and lentLine: a reader that
        // sees the new even value also sees the lent fields stored before it.
        cache_.sequence_.store(s + 1, std::memory_order_release);
    }
    WriteSection(const WriteSection&) = delete;
    WriteSection& operator=(const WriteSection&) = delete;

private:
    TCachedDisk& cache_;
};

TCachedDisk::TCachedDisk(TDisk* source, uint32_t cacheSize, uint32_t readAheadSize)
    : TDisk("TCachedDisk") {
    filteredDisk_ = source;
    setBlockSize(source->getBlockSize());
    blockCount = source->getBlockCount();
    // At least one block per line, even when the read-ahead is smaller than a block or the block
    // size is 0. With 512-byte blocks, a read-ahead of 1 MiB gives 2048 blocks per line, and a
    // cache of 32 MiB then holds 32 lines.
    blocksPerRead = std::max<uint32_t>(blockSize ? readAheadSize / blockSize : 1, 1);
    const uint64_t lineBytes = static_cast<uint64_t>(blockSize) * blocksPerRead;
    // A cache smaller than one line still needs a line to read through.
    cacheLines =
        static_cast<uint32_t>(std::max<uint64_t>(lineBytes ? cacheSize / lineBytes : 1, 1));
    Log(TLogLevel::INFO,
        "created - cacheSize=%d, readAheadSize=%d => cacheLines=%d, blocksPerRead=%d", cacheSize,
        readAheadSize, cacheLines, blocksPerRead);
}

TCachedDisk::~TCachedDisk() {
    Log(TLogLevel::INFO, "freeing cache");
    // Cleared before the map because it points at an entry in it.
    lastLineData = nullptr;
    lineMap.clear();
    lineOrder.clear();
    parkedLine_.reset();
    Log(TLogLevel::INFO, "Destroy done");
}

// Counts in whole lines, so the result can differ from the size asked for. It takes lock_ itself,
// which is why farFromSequential, which calls it, runs before its callers lock.
uint64_t TCachedDisk::cacheSize() {
    std::lock_guard guard(lock_);
    return static_cast<uint64_t>(cacheLines) * blocksPerRead * blockSize;
}

// Changes the number of lines, never their size, and drops the least recently used ones at once
// when the cache shrinks. A size below one line still leaves one line.
void TCachedDisk::setCacheSize(uint64_t cacheSize) {
    std::lock_guard guard(lock_);
    WriteSection section(*this);
    const uint64_t lineBytes = static_cast<uint64_t>(blockSize) * blocksPerRead;
    const uint64_t lines = lineBytes != 0 ? cacheSize / lineBytes : 1;
    cacheLines =
        static_cast<uint32_t>(std::clamp<uint64_t>(lines, 1, std::numeric_limits<uint32_t>::max()));
    Log(TLogLevel::INFO, "cache resized - cacheSize=%d => cacheLines=%d", cacheSize, cacheLines);
    auto victim = lineOrder.begin();
    while (lineMap.size() > cacheLines && victim != lineOrder.end()) {
        // The lent line stays, since a caller's data block may point into its buffer. At least one
        // line is allowed, so the others can go and the limit is still met.
        if (static_cast<int64_t>(*victim) == lockedLine) {
            ++victim;
            continue;
        }
        auto it = lineMap.find(*victim);
        // The shortcut of getBlockPtr would otherwise point at an erased entry.
        if (lastLineData == &it->second) {
            lastLineData = nullptr;
        }
        lineMap.erase(it);
        victim = lineOrder.erase(victim);
    }
}

size_t TCachedDisk::cachedLineCount() {
    std::lock_guard guard(lock_);
    return lineMap.size();
}

void TCachedDisk::invalidate() {
    std::lock_guard guard(lock_);
    WriteSection section(*this);
    invalidateLocked();
}

// Expects lock_ held and a write section open. The known zeros go with the lines, because after a
// write or a change of medium they may no longer hold.
void TCachedDisk::invalidateLocked() {
    Log(TLogLevel::INFO, "invalidate");
    // A caller may still read the lent line through its data block: keep
    // that buffer alive until the lock moves on.
    if (lockedLine >= 0 && lentBuffer_) {
        auto it = lineMap.find(static_cast<uint64_t>(lockedLine));
        // The comparison matters when the cache is invalidated twice: the locked line may have
        // been read again into another buffer, and parking that one would free the parked buffer
        // the caller still uses.
        if (it != lineMap.end() && it->second.buffer.get() == lentBuffer_) {
            parkedLine_ = std::move(it->second.buffer);
        }
    }
    lineMap.clear();
    lineOrder.clear();
    lastLineData = nullptr;
    zeroLines_.clear();
}

bool TCachedDisk::zeroLine(uint64_t line) const {
    const uint64_t word = line / 64;
    return word < zeroLines_.size() && (zeroLines_[word] >> (line % 64) & 1) != 0;
}

// Remembers a line of zeros only while a sequential place is set (not negative). The bit outlives
// the line's eviction, so a later request can be answered without the source.
void TCachedDisk::noteZeroLine(uint64_t line, const uint8_t* data, uint64_t blocks) {
    if (sequentialPlace_.load(std::memory_order_relaxed) < 0 ||
        !IsFilledWith(data, static_cast<size_t>(blocks) << blockShift, 0)) {
        return;
    }
    if (zeroLines_.empty()) {
        // Both divisions round up: 1000 blocks at 64 per line make 16 lines, which fit in one
        // word. The map keeps this size until it is cleared, hence the bounds check on the word
        // below.
        const uint64_t lines = (getBlockCount() + blocksPerRead - 1) / blocksPerRead;
        zeroLines_.assign(static_cast<size_t>((lines + 63) / 64), 0);
    }
    const uint64_t word = line / 64;
    if (word < zeroLines_.size()) {
        zeroLines_[word] |= uint64_t{1} << (line % 64);
    }
}

// Moves the lock to another line, or to none with -1. This frees the parked buffer, so a pointer
// lent before an invalidation ends its life here; call it only once the new data has been found or
// the caller has its own copy.
void TCachedDisk::setLockedLine(int64_t line, uint8_t* lentBuffer) {
    parkedLine_.reset();
    lockedLine = line;
    lentBuffer_ = lentBuffer;
}

// Finds or loads the line holding the block and returns a pointer to the block inside it; nullptr
// past the end of the disk or when no buffer can be had. Expects lock_ held. On success
// lastLineData is that line, which the callers rely on for its doubts and buffer. complete is only
// ever set to false, so a caller starts it at true and may collect it over several lines.
uint8_t* TCachedDisk::getBlockPtr(uint64_t block, bool& complete) {
    if (block >= getBlockCount()) {
        return nullptr;
    }
    const uint64_t line = block / blocksPerRead;
    Line* l = nullptr;
    // The order list needs no change here: the line used last is already at its recent end.
    if (lastLineData && lastLine == line) {
        l = lastLineData;
    } else {
        auto it = lineMap.find(line);
        if (it != lineMap.end()) {
            l = &it->second;
            // Moves the node to the recent end without copying it, so the iterator kept in the
            // line stays valid.
            lineOrder.splice(lineOrder.end(), lineOrder, l->order);
        } else {
            LineBuffer buffer;
            if (lineMap.size() < cacheLines) {
                Log(TLogLevel::INFO,
                    "cache not full - filling cache (cacheLine=%d, cacheMapSize=%d)", line,
                    lineMap.size());
                try {
                    buffer = takeLine();
                } catch (const std::exception&) {
                }
                if (!buffer) {
                    Log(TLogLevel::ERROR, "error: memory allocation error (getmempagealigned)!");
                    return nullptr;
                }
            } else {
                // The front of the list is the least recently used line. The lent one is passed
                // over, since reusing its buffer would change bytes a caller is still looking at.
                auto victim = std::find_if(lineOrder.begin(), lineOrder.end(), [&](uint64_t v) {
                    return static_cast<int64_t>(v) != lockedLine;
                });
                if (victim == lineOrder.end()) {
                    Log(TLogLevel::ERROR, "!! ERROR !! Cache is completely locked!");
                    victim = lineOrder.begin();
                }
                auto vit = lineMap.find(*victim);
                // The buffer is taken over rather than freed and allocated again. The entry is
                // erased only after that, and the shortcut is reset if it pointed there.
                buffer = std::move(vit->second.buffer);
                if (lastLineData == &vit->second) {
                    lastLineData = nullptr;
                }
                lineOrder.erase(victim);
                lineMap.erase(vit);
            }
            const uint64_t first = line * blocksPerRead;
            uint64_t n = blocksPerRead;
            const uint64_t total = getBlockCount();
            if (first + n > total) {
                Log(TLogLevel::WARNING, "limiting cache reading by disk size");
                n = total - first;
            }
            Line entry;
            if (zeroLine(line)) {
                std::memset(buffer.get(), 0, static_cast<size_t>(n) << blockShift);
            } else {
                // A failed source read leaves its unread blocks as zeros; the
                // line is kept, so a bad area is not read again, but reads of
                // it fail.
                const bool ok =
                    filteredDisk_->readBlocks(static_cast<uint32_t>(n), buffer.get(), first);
                entry.complete = ok;
                entry.clean = ok && filteredDisk_->lastReadWasClean();
                if (!filteredDisk_->lastReadWasClean()) {
                    entry.doubts = filteredDisk_->lastReadDoubts();
                }
                // Only clean data may be noted as zeros. Zeros handed back for an unreadable area
                // say nothing about the medium and would otherwise be served later as good data.
                if (entry.clean) {
                    noteZeroLine(line, buffer.get(), n);
                }
            }
            entry.buffer = std::move(buffer);
            entry.order = lineOrder.insert(lineOrder.end(), line);
            l = &lineMap.emplace(line, std::move(entry)).first->second;
        }
        lastLine = line;
        lastLineData = l;
    }
    if (!l->complete) {
        complete = false;
    }
    return l->buffer.get() + (block % blocksPerRead) * blockSize;
}

// Adds to the tally only those doubts of the line that touch the blocks asked for, so a bad area
// elsewhere in the line leaves the read clean. A doubt on blocks 100 to 107 and a piece of 8
// blocks from 104 give start 104 and stop 108: 4 blocks are recorded, with the reason and phrase
// kept.
void TCachedDisk::ReadTally::add(const Line& line, uint64_t from, uint64_t count) {
    if (line.clean) {
        return;
    }
    if (line.doubts.empty()) {
        // The source said nothing of which blocks: the whole piece.
        clean = false;
        return;
    }
    for (const TReadDoubt& d : line.doubts) {
        const uint64_t start = std::max(d.firstBlock, from);
        const uint64_t stop = std::min(d.firstBlock + d.blockCount, from + count);
        if (start < stop) {
            clean = false;
            AddReadDoubt(doubts, {start, stop - start, d.reason, d.bytes});
        }
    }
}

bool TCachedDisk::readBlocks(uint32_t count, void* buffer, uint64_t startBlock) {
    const uint64_t bytes = static_cast<uint64_t>(count) << blockShift;
    // Decided before the lock is taken, because both farFromSequential and readWithoutLine lock
    // for themselves.
    if (bytes > 0 && bytes <= kMaxByteRead && farFromSequential(startBlock << blockShift, bytes)) {
        return readWithoutLine(static_cast<size_t>(bytes), buffer, startBlock << blockShift);
    }
    std::lock_guard guard(lock_);
    WriteSection section(*this);
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t total = getBlockCount();
    // Comparing with total - startBlock avoids a sum that could overflow; the first test keeps the
    // subtraction from going below zero.
    if (startBlock > total || count > total - startBlock) {
        std::memset(out, 0, static_cast<size_t>(count) << blockShift);
        return false;
    }
    ReadTally tally;
    bool complete = true;
    uint64_t block = startBlock;
    uint32_t remaining = count;
    while (remaining > 0) {
        // A piece ends at the line's edge, since neighbouring lines lie in separate buffers. With
        // 64 blocks per line, block 100 is number 36 of its line and leaves 28.
        const uint32_t inLine = blocksPerRead - static_cast<uint32_t>(block % blocksPerRead);
        const uint32_t piece = std::min(remaining, inLine);
        bool lineComplete = true;
        const uint8_t* src = getBlockPtr(block, lineComplete);
        if (!src) {
            std::memset(out, 0, static_cast<size_t>(remaining) << blockShift);
            publishRead(false, std::move(tally.doubts));
            return false;
        }
        // Must follow getBlockPtr, which has just set lastLineData to the line of this piece.
        tally.add(*lastLineData, block, piece);
        complete = complete && PieceWasRead(lineComplete, lastLineData->doubts, block, piece);
        const size_t bytes = static_cast<size_t>(piece) << blockShift;
        std::memcpy(out, src, bytes);
        out += bytes;
        block += piece;
        remaining -= piece;
    }
    publishRead(tally.clean, std::move(tally.doubts));
    return complete;
}

// Tells whether a request lies at least half the cache size away from the sequential place, on
// either side; never when no place is set. With a cache of 64 MiB and the place at 100 MiB, reads
// starting at 132 MiB or later and reads ending at 68 MiB or earlier are far. Such reads go around
// the lines so that they do not push out those near the place.
bool TCachedDisk::farFromSequential(uint64_t byteOffset, uint64_t size) {
    const int64_t place = sequentialPlace_.load(std::memory_order_relaxed);
    if (place < 0) {
        return false;
    }
    const auto reach = static_cast<int64_t>(cacheSize() / 2);
    const auto first = static_cast<int64_t>(byteOffset);
    return first - place >= reach || place - (first + static_cast<int64_t>(size)) >= reach;
}

bool TCachedDisk::read(size_t size, void* buffer, uint64_t byteOffset) {
    if (farFromSequential(byteOffset, size)) {
        return readWithoutLine(size, buffer, byteOffset);
    }
    return readThroughLines(size, buffer, byteOffset);
}

// The byte-wise counterpart of readBlocks: it copies line by line and joins completeness and
// doubts over the pieces. A range outside the disk fails with the buffer zeroed, but a size above
// kMaxByteRead fails with the buffer untouched.
bool TCachedDisk::readThroughLines(size_t size, void* buffer, uint64_t byteOffset) {
    std::lock_guard guard(lock_);
    WriteSection section(*this);
    if (!buffer) {
        Log(TLogLevel::ERROR, "CachedDisk::read parameter mismatch");
        return false;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t total = getBlockCount() * blockSize;
    if (size > kMaxByteRead || byteOffset > total || size > total - byteOffset) {
        if (size <= kMaxByteRead) {
            std::memset(out, 0, size);
        }
        return false;
    }
    ReadTally tally;
    bool complete = true;
    uint64_t block = byteOffset >> blockShift;
    size_t ofs = byteOffset & blockMask;
    size_t done = 0;
    while (done < size) {
        bool lineComplete = true;
        const uint8_t* src = getBlockPtr(block, lineComplete);
        if (!src) {
            // Nothing could be had for these bytes: report it, hand back zeros.
            std::memset(out + done, 0, size - done);
            publishRead(false, std::move(tally.doubts));
            return false;
        }
        // The rest of this line in one piece.
        const uint64_t inLine = blocksPerRead - block % blocksPerRead;
        const size_t part =
            static_cast<size_t>(std::min<uint64_t>(size - done, inLine * blockSize - ofs));
        // Blocks touched by this piece, rounded up: with 512-byte blocks, 100 bytes from offset
        // 500 touch 2.
        const uint64_t blocks = (ofs + part + blockSize - 1) / blockSize;
        tally.add(*lastLineData, block, blocks);
        complete = complete && PieceWasRead(lineComplete, lastLineData->doubts, block, blocks);
        std::memcpy(out + done, src + ofs, part);
        done += part;
        // Steps to the first block of the next line, where the copy goes on at offset 0.
        block += inLine;
        ofs = 0;
    }
    publishRead(tally.clean, std::move(tally.doubts));
    return complete;
}

// Expects lock_ held and a size above 0, as size - 1 would wrap. It asks only whether the lines
// are present, not whether they are complete, and leaves their order of use unchanged.
bool TCachedDisk::holdsLines(uint64_t byteOffset, uint64_t size) const {
    const uint64_t first = (byteOffset >> blockShift) / blocksPerRead;
    const uint64_t last = ((byteOffset + size - 1) >> blockShift) / blocksPerRead;
    for (uint64_t line = first; line <= last; ++line) {
        if (lineMap.count(line) == 0) {
            return false;
        }
    }
    return true;
}

// True when the lines are all cached or all known to be zeros. A range with one line of data in
// the cache and the next only known as zeros gives false. The inner scope drops the lock before
// knownZeros, which takes it again.
bool TCachedDisk::holdsBytes(uint64_t byteOffset, uint64_t size) {
    {
        std::lock_guard guard(lock_);
        const uint64_t total = getBlockCount() * blockSize;
        if (size == 0 || size > kMaxByteRead || byteOffset > total || size > total - byteOffset) {
            return false;
        }
        if (holdsLines(byteOffset, size)) {
            return true;
        }
    }
    return knownZeros(byteOffset, size);
}

// Looks only at the bit map and moves no data, so unlike holdsBytes it sets no limit of
// kMaxByteRead.
bool TCachedDisk::knownZeros(uint64_t byteOffset, uint64_t size) {
    std::lock_guard guard(lock_);
    const uint64_t total = getBlockCount() * blockSize;
    if (size == 0 || byteOffset > total || size > total - byteOffset) {
        return false;
    }
    const uint64_t first = (byteOffset >> blockShift) / blocksPerRead;
    const uint64_t last = ((byteOffset + size - 1) >> blockShift) / blocksPerRead;
    for (uint64_t line = first; line <= last; ++line) {
        if (!zeroLine(line)) {
            return false;
        }
    }
    return true;
}

// Reads past the lines unless all of them are already cached; then the cached copy is used. The
// lock is released before readThroughLines takes it, and should a line be evicted in between, that
// call simply loads it again.
bool TCachedDisk::readWithoutLine(size_t size, void* buffer, uint64_t byteOffset) {
    {
        std::lock_guard guard(lock_);
        const uint64_t total = getBlockCount() * blockSize;
        if (buffer == nullptr || size == 0 || size > kMaxByteRead || byteOffset > total ||
            size > total - byteOffset) {
            return false;
        }
        if (!holdsLines(byteOffset, size)) {
            WriteSection section(*this);
            return readAlone(size, static_cast<uint8_t*>(buffer), byteOffset);
        }
    }
    return readThroughLines(size, buffer, byteOffset);
}

// Reads a range from the source without making a cache line. The caller holds lock_ with a write
// section open, and has checked that the range is not empty and lies on the disk.
bool TCachedDisk::readAlone(size_t size, uint8_t* out, uint64_t byteOffset) {
    const uint64_t first = byteOffset >> blockShift;
    // One past the last block touched: with 512-byte blocks, 100 bytes at offset 1000 give first 1
    // and end 3.
    const uint64_t end = ((byteOffset + size - 1) >> blockShift) + 1;
    bool zeros = true;
    for (uint64_t line = first / blocksPerRead; zeros && line <= (end - 1) / blocksPerRead;
         ++line) {
        zeros = zeroLine(line);
    }
    if (zeros) {
        std::memset(out, 0, size);
        publishRead(true, {});
        return true;
    }
    const int64_t place = sequentialPlace_.load(std::memory_order_relaxed);
    // Counts bytes asked from the source for reads that start before the sequential place; ranges
    // answered from known zeros have returned above and are not counted.
    if (place >= 0 && static_cast<int64_t>(byteOffset) < place) {
        readFarBehind_.fetch_add(size, std::memory_order_relaxed);
    }
    const size_t lead = byteOffset & blockMask;
    // Whole blocks go straight into the buffer; otherwise through alone_.
    const bool whole = lead == 0 && (size & blockMask) == 0;
    uint8_t* blocks = out;
    if (!whole) {
        alone_.resize(static_cast<size_t>(end - first) << blockShift);
        blocks = alone_.data();
    }
    TReadDoubts doubts;
    bool ok = true;
    for (uint64_t block = first; block < end && ok;) {
        // Asks for at most a line's worth of blocks at a time and stops after the first request
        // that fails. The doubts are collected after each request, before the next one can replace
        // them.
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(end - block, blocksPerRead));
        ok = filteredDisk_->readBlocks(count, blocks + ((block - first) << blockShift), block);
        for (const TReadDoubt& d : filteredDisk_->lastReadDoubts()) {
            AddReadDoubt(doubts, d);
        }
        block += count;
    }
    if (!whole) {
        std::memcpy(out, alone_.data() + lead, size);
        // alone_ is kept for the next small read, but a buffer above 1 MiB is given back.
        if (alone_.capacity() > (size_t{1} << 20)) {
            std::vector<uint8_t>().swap(alone_);
        }
    }
    // A failure anywhere zeroes the whole result, including parts that were read. The path through
    // the lines differs: it keeps what the source delivered.
    if (!ok) {
        std::memset(out, 0, size);
    }
    const bool clean = ok && doubts.empty();
    publishRead(clean, std::move(doubts));
    return ok;
}

// Reads whole blocks from the source without making a line, whatever the sequential place. An
// empty, oversized or out-of-range request, or one whose lines are all cached, goes on to
// readBlocks, which does its own checks.
bool TCachedDisk::readBlocksAside(uint32_t count, void* buffer, uint64_t startBlock) {
    {
        std::lock_guard guard(lock_);
        const uint64_t total = getBlockCount();
        const uint64_t bytes = static_cast<uint64_t>(count) << blockShift;
        if (buffer != nullptr && count > 0 && bytes <= kMaxByteRead && startBlock <= total &&
            count <= total - startBlock && !holdsLines(startBlock << blockShift, bytes)) {
            // Whole blocks of the source at once: a byte read would ask it
            // for one block at a time.
            WriteSection section(*this);
            const bool ok = filteredDisk_->readBlocks(count, buffer, startBlock);
            publishRead(ok && filteredDisk_->lastReadWasClean(), filteredDisk_->lastReadDoubts());
            return ok;
        }
    }
    return readBlocks(count, buffer, startBlock);
}

bool TCachedDisk::writeBlocks(uint32_t count, const void* buffer, uint64_t startBlock) {
    std::lock_guard guard(lock_);
    WriteSection section(*this);
    const uint64_t total = getBlockCount();
    if (startBlock > total || count > total - startBlock) {
        return false;
    }
    // Dropped before the write and whatever its outcome, since a failed write may have changed
    // part of the range. lock_ is held until the write returns, so no locked read can fill a line
    // with old data in between.
    invalidateLocked();
    return filteredDisk_->writeBlocks(count, buffer, startBlock);
}

bool TCachedDisk::getOfsData(uint32_t count, TDataBlock& data, uint64_t byteOffset) {
    // Bytes inside the line the last getOfsData lent, with no locked
    // operation since: the locked path would find that line through the
    // shortcut and leave the lock where it is, so the answer is the same
    // without taking the lock.
    const uint64_t seen = sequence_.load(std::memory_order_acquire);
    // An odd value means a locked operation is under way and the fields may be half changed.
    // Rather than wait and retry, the call goes to the locked path.
    if ((seen & 1) == 0) {
        uint8_t* const line = lentData_.load(std::memory_order_relaxed);
        const uint64_t first = lentFirst_.load(std::memory_order_relaxed);
        const uint64_t end = lentEnd_.load(std::memory_order_relaxed);
        const bool complete = lentComplete_.load(std::memory_order_relaxed);
        // Keeps the relaxed loads above ahead of the second look at the sequence; without it a mix
        // of old and new fields could pass the check.
        std::atomic_thread_fence(std::memory_order_acquire);
        // The end is checked against the disk as it is now too: a source
        // that was reopened may have shrunk since the line was lent.
        if (line != nullptr && sequence_.load(std::memory_order_relaxed) == seen &&
            byteOffset >= first && byteOffset < end && count <= end - byteOffset &&
            count <= kMaxByteRead && byteOffset + count <= getBlockCount() * blockSize) {
            // lastReadWasClean already tells this line's flag: the call
            // that lent the line set it, and no locked operation came since.
            data.setPtr(line + (byteOffset - first), 1, count);
            return complete;
        }
    }
    return getOfsDataLocked(count, data, byteOffset);
}

// Copies out the lent line together with the sequence value it was read under. It neither locks
// nor retries: when a locked operation is under way or no line is lent, it returns false and
// leaves the result empty.
bool TCachedDisk::lentLine(TLentLine& line) const {
    line = TLentLine{};
    const uint64_t seen = sequence_.load(std::memory_order_acquire);
    if ((seen & 1) != 0) {
        return false;
    }
    const uint8_t* const data = lentData_.load(std::memory_order_relaxed);
    const uint64_t first = lentFirst_.load(std::memory_order_relaxed);
    const uint64_t end = lentEnd_.load(std::memory_order_relaxed);
    const bool complete = lentComplete_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (data == nullptr || sequence_.load(std::memory_order_relaxed) != seen) {
        return false;
    }
    line = TLentLine{data, first, end, complete, seen};
    return true;
}

// Lends a pointer into the cache when the range fits in one line, and otherwise copies the pieces
// into the caller's own block. A lent pointer relies on the line staying locked until a later call
// moves the lock.
bool TCachedDisk::getOfsDataLocked(uint32_t count, TDataBlock& data, uint64_t byteOffset) {
    std::lock_guard guard(lock_);
    WriteSection section(*this);
    const uint64_t total = getBlockCount() * blockSize;
    if (count > kMaxByteRead || byteOffset > total || count > total - byteOffset) {
        Log(TLogLevel::ERROR, "getOfsData: incorrect parameters (ofs=%d, cnt=%d)", byteOffset,
            count);
        return false;
    }
    uint64_t block = byteOffset >> blockShift;
    uint64_t ofs = byteOffset & blockMask;
    uint64_t avail = blocksPerRead - block % blocksPerRead;
    bool complete = true;
    ReadTally tally;
    // Set first, so that each early return below leaves the read marked as not clean.
    publishRead(false, {});

    if (ofs + count <= avail * blockSize) {
        uint8_t* p = getBlockPtr(block, complete);
        if (!p) {
            return false;
        }
        data.setPtr(p + ofs, 1, count);
        const uint64_t line = block / blocksPerRead;
        // The flag tells of the whole lent line: the unlocked path answers
        // later requests inside it without a word of their own.
        tally.add(*lastLineData, line * blocksPerRead, blocksPerRead);
        publishRead(tally.clean, std::move(tally.doubts));
        // Moved only after the new line was found, so the line lent before stays protected during
        // the load and remains locked if the load fails.
        setLockedLine(static_cast<int64_t>(line), lastLineData->buffer.get());
        // Published for the unlocked path; the write section ends after it.
        const uint64_t lineBytes = static_cast<uint64_t>(blocksPerRead) * blockSize;
        const uint64_t lineFirst = line * lineBytes;
        lentFirst_.store(lineFirst, std::memory_order_relaxed);
        // Cut at the end of the disk, because a short last line fills only part of its buffer.
        lentEnd_.store(std::min(lineFirst + lineBytes, total), std::memory_order_relaxed);
        // The whole line's state, since later unlocked requests may fall anywhere in it.
        lentComplete_.store(lastLineData->complete, std::memory_order_relaxed);
        lentData_.store(lastLineData->buffer.get(), std::memory_order_relaxed);
        return complete;
    }

    // An owned block of exactly this size is reused; one that merely points at a lent line gets
    // memory of its own before the bytes are copied.
    if (!(data.owning() && data.getSize() == count)) {
        if (!data.realloc(1, count)) {
            return false;
        }
    }
    // The result will be a copy, so no line needs to stay locked, and all of them may be evicted
    // while the pieces are loaded.
    setLockedLine(-1, nullptr);
    uint64_t done = 0;
    while (done < count) {
        const uint8_t* p = getBlockPtr(block, complete);
        if (!p) {
            return false;
        }
        const uint64_t part = std::min<uint64_t>(count - done, avail * blockSize - ofs);
        tally.add(*lastLineData, block, (ofs + part + blockSize - 1) / blockSize);
        data.initWithData(p + ofs, static_cast<int64_t>(done), 1, static_cast<int64_t>(part));
        done += part;
        block += avail;
        avail = blocksPerRead;
        ofs = 0;
    }
    publishRead(tally.clean, std::move(tally.doubts));
    return complete;
}

// Goes straight to the source, past the lines and without lock_; the cached way in is readBlocks.
bool TCachedDisk::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    return filteredDisk_->readBlocksImpl(count, buffer, startBlock);
}

bool TCachedDisk::writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) {
    return filteredDisk_->writeBlocksImpl(count, buffer, startBlock);
}

}  // namespace kv
