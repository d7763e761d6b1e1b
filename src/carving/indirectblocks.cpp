#include "carving/indirectblocks.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "carving/blockmapindex.h"
#include "carving/datastream.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"

namespace kv {

namespace {

constexpr int64_t kDirectBlocks = 12;
// The levels of the tree: the indirect block lists data blocks, the double
// indirect block indirect blocks, the triple one double indirect blocks.
constexpr int32_t kLevels = 3;
// How far past a group's first block the direct blocks of a file that
// crosses into it may go on: beyond the group's own blocks.
constexpr int64_t kMostGroupBlocks = 8192;

// What a step of the walk came to.
enum class TStep {
    More,     // the file goes on
    Done,     // its bytes are all placed
    Missing,  // no block map where one should be
};

class TMapWalk {
public:
    TMapWalk(TComfortDataStream& stream, const TBlockMapGeometry& geometry, int64_t start,
             int64_t stop, bool span)
        : stream_(stream),
          geometry_(geometry),
          blockSize_(geometry.blockSize),
          perBlock_(geometry.blockSize / 4),
          start_(start),
          span_(span),
          end_(span ? stop + 1 : std::numeric_limits<int64_t>::max()),
          wanted_(span ? std::numeric_limits<int64_t>::max() : stop - start + 1) {}

    // Zeros the map lists after the file's last data block (a hole at its
    // end, or entries no block filled) are read as zeros, within the last
    // map block's reach, as the volume reads a file's unwritten end: a
    // walk over the file's bytes meets the zeros that end it (a tar
    // archive's end blocks) where it would meet the end of its runs.
    void keepTailZeros() { keepTailZeros_ = true; }
    void holesAmongDirect(TDirectHoles holes) { directHoles_ = holes; }

    TFileLayout walk() {
        const int64_t first = (start_ - geometry_.volumeOffset) / blockSize_;
        TStep step = direct(first);
        // The indirect, double and triple indirect blocks, each after the
        // last data block before it.
        int64_t previous = 0;
        for (int32_t level = 0; level < kLevels && step == TStep::More; ++level) {
            int64_t at = mapAfter(last_ + 1, level);
            if (at <= 0 && previous > 0) {
                at = mapAfterOwn(previous, level);
            }
            bool anchored = true;
            if (at <= 0) {
                at = mapListing(last_ + 1, 0, level);
                anchored = false;
            }
            previous = at;
            step = at > 0 ? tree(at, level, anchored) : chainedMaps(level);
            if (step == TStep::Missing && !zerosLast_) {
                // The file was found to hold a block map: a stated length
                // that reaches past where it could be followed is a guess.
                if (level > 0 && !span_ && layout_.doubt.empty()) {
                    layout_.doubt = mapLost();
                }
                restAsOneRun();
            }
        }
        if (!span_ && wanted_ > 0 && layout_.doubt.empty()) {
            endBeforeLength();
        }
        if (keepTailZeros_ && zerosLast_ && pendingHoles_ > 0 && !layout_.runs.empty()) {
            const int64_t zeros =
                std::min(std::min(pendingHoles_, perBlock_) * blockSize_, end_ - start_ - placed_);
            pendingHoles_ = 0;
            add({kHoleRun, zeros});
            tailHoles_ = true;
        }
        while (!tailHoles_ && !layout_.runs.empty() && layout_.runs.back().hole()) {
            layout_.runs.pop_back();
        }
        if (layout_.runs.empty()) {
            layout_.runs.push_back({start_, 0});
        }
        return std::move(layout_);
    }

private:
    int64_t place(int64_t number) const { return geometry_.volumeOffset + number * blockSize_; }

    bool groupStart(int64_t number) const {
        const int64_t perGroup = geometry_.blocksPerGroup;
        const int64_t firstData = blockSize_ == 1024 ? 1 : 0;
        return perGroup > 0 && number > firstData && (number - firstData) % perGroup == 0;
    }

    std::string mapLost() const {
        return Format(
            "its block map on the ext2/3 volume could not be followed past byte %d: the rest is "
            "read as it lies on the disk",
            placed_);
    }

    // The 12 direct blocks from first on. Where a block group begins among
    // them, the rest lie past the group's own blocks: right before the
    // indirect block, or, where there is none to tell (a file of no more
    // blocks), right after those blocks.
    TStep direct(int64_t first) {
        // Holes among them take no block of the disk.
        const int64_t holesFrom = directHoles_.at;
        const int64_t holesTo = holesFrom + directHoles_.blocks;
        int64_t skipped = 0;
        for (int64_t i = 0; i < kDirectBlocks; ++i) {
            if (i >= holesFrom && i < holesTo) {
                holes(1);
                ++skipped;
                continue;
            }
            int64_t number = first + i - skipped;
            const bool more = span_ || wanted_ > (kDirectBlocks - i) * blockSize_;
            if (i > 0 && groupStart(number)) {
                const int64_t left =
                    kDirectBlocks - i - std::max<int64_t>(0, holesTo - std::max(i, holesFrom));
                const int64_t indirect = more ? mapPastGroupStart(number, left, 0) : 0;
                number = indirect > 0 ? indirect - left : pastMaps(pastGroupOwn(number));
                first = number - i + skipped;
            }
            if (!block(number)) {
                return TStep::Done;
            }
        }
        return TStep::More;
    }

    // The first block after the own blocks of the group that starts at
    // number, where a file's next block goes; number itself when they are
    // not known.
    int64_t pastGroupOwn(int64_t number) const {
        const int64_t firstData = blockSize_ == 1024 ? 1 : 0;
        return number + geometry_.groupOwnBlocks((number - firstData) / geometry_.blocksPerGroup);
    }

    // The first block from number on that is no block map. The Linux
    // kernel puts the block maps of the files it writes right after a
    // group's own blocks, where mke2fs puts a file's data: a file without a
    // map that crosses the group's start goes on past them, where its
    // bytes are a guess, told in the layout's doubt.
    int64_t pastMaps(int64_t number) {
        if (geometry_.mapIndex == nullptr) {
            return number;
        }
        const int64_t from = number;
        std::vector<uint32_t> entries;
        while (number - from < perBlock_ && readMap(number, 0, false, entries)) {
            ++number;
        }
        if (number != from && layout_.doubt.empty()) {
            layout_.doubt = Format(
                "its blocks cross the start of a block group of the ext2/3 volume, where block "
                "maps follow the group's own blocks: its bytes from byte %d on are read past them, "
                "where the Linux kernel goes on writing a file, and may not be its own",
                placed_);
        }
        return number;
    }

    // The block map the layout puts at number: there, or, where a block
    // group begins there, past the group's own blocks; 0 when none is.
    int64_t mapAfter(int64_t number, int32_t level) {
        std::vector<uint32_t> entries;
        if (readMap(number, level, true, entries)) {
            return number;
        }
        return groupStart(number) ? mapPastGroupStart(number, 0, level) : 0;
    }

    // The block map after left data blocks past the group start at from:
    // right after the group's own blocks where the superblock tells them
    // (or, for a file whose length says it has one, wherever within the
    // group's reach), else the first within the group's reach; 0 when
    // none is. (Where the group's own blocks are known, none among them,
    // a file found by its end has no block map unless one lies right
    // there: one further on is another file's, and the file runs on.)
    int64_t mapPastGroupStart(int64_t from, int64_t left, int32_t level) {
        const int64_t past = pastGroupOwn(from);
        if (geometry_.ownBlocksKnown()) {
            std::vector<uint32_t> entries;
            if (readMap(past + left, level, true, entries)) {
                return past + left;
            }
            if (span_) {
                return 0;
            }
        }
        return mapPast(from, left, level);
    }

    // The block map of that level the scan has read whose tree lists first
    // the data block key (the block after the file's last, where the kernel
    // goes on writing it): a map of level depth whose first entry is key,
    // and up from there the map whose first entry is the one below; 0 when
    // none is known.
    int64_t mapListing(int64_t key, int32_t depth, int32_t level) {
        if (geometry_.mapIndex == nullptr || key <= 0 ||
            key > std::numeric_limits<uint32_t>::max()) {
            return 0;
        }
        // Of several (the journal keeps copies of a file's maps, an older
        // one listing fewer blocks), the one that lists the most.
        int64_t best = 0;
        int64_t bestUsed = 0;
        for (const int64_t offset : geometry_.mapIndex->blocksListing(static_cast<uint32_t>(key))) {
            const int64_t relative = offset - geometry_.volumeOffset;
            std::vector<uint32_t> entries;
            if (relative <= 0 || relative % blockSize_ != 0 || mapped(offset) ||
                !readMap(relative / blockSize_, depth, false, entries)) {
                continue;
            }
            const int64_t number = relative / blockSize_;
            const int64_t found = depth == level ? number : mapListing(number, depth + 1, level);
            const auto used = std::count_if(entries.begin(), entries.end(),
                                            [](uint32_t entry) { return entry != 0; });
            if (found > 0 && used > bestUsed) {
                best = found;
                bestUsed = used;
            }
        }
        return best;
    }

    // The indirect blocks below a double or triple indirect block that was
    // not found, one after another: each the map that lists the file's next
    // data block first, as many as that block would list. (The kernel
    // writes a file's indirect blocks apart, so its double indirect block
    // may list them far from one another, and the scan does not note it as
    // a block that may be a map.)
    TStep chainedMaps(int32_t level) {
        if (level == 0 || geometry_.mapIndex == nullptr) {
            return TStep::Missing;
        }
        int64_t most = 1;
        for (int32_t i = 0; i < level; ++i) {
            most *= perBlock_;
        }
        TStep step = TStep::More;
        for (int64_t n = 0; n < most && step == TStep::More; ++n) {
            const int64_t at = mapListing(last_ + 1, 0, 0);
            if (at <= 0) {
                return TStep::Missing;
            }
            step = tree(at, 0, false);
        }
        return step;
    }

    // Whether the byte at offset is one of the file's, data or map, so far.
    bool mapped(int64_t offset) const {
        for (const std::vector<TDiskRun>* runs : {&layout_.runs, &layout_.mapBlocks}) {
            for (const TDiskRun& run : *runs) {
                if (!run.hole() && run.start <= offset && offset < run.start + run.length) {
                    return true;
                }
            }
        }
        return false;
    }

    // The block map of a level, where the one of the level before lies
    // apart from the last data block: mke2fs and debugfs place each next
    // top map at the first free block after the one before, which is past
    // the data that followed it, not after data that had gone elsewhere
    // (back into free blocks after a hole). 0 when none lies there.
    int64_t mapAfterOwn(int64_t previous, int32_t level) {
        int64_t number = previous + 1;
        for (bool moved = true; moved;) {
            moved = false;
            for (const std::vector<TDiskRun>* runs : {&layout_.runs, &layout_.mapBlocks}) {
                for (const TDiskRun& run : *runs) {
                    const int64_t at = place(number);
                    if (!run.hole() && run.start <= at && at < run.start + run.length) {
                        number =
                            (run.start + run.length - geometry_.volumeOffset + blockSize_ - 1) /
                            blockSize_;
                        moved = true;
                    }
                }
            }
        }
        return number == last_ + 1 ? 0 : mapAfter(number, level);
    }

    // The block map that follows left data blocks past the group start at
    // from; 0 when none lies within the group's reach.
    int64_t mapPast(int64_t from, int64_t left, int32_t level) {
        std::vector<uint32_t> entries;
        const int64_t most = std::min(geometry_.blocksPerGroup, kMostGroupBlocks);
        for (int64_t number = from + left; number < from + most; ++number) {
            if (span_ && place(number) >= end_) {
                break;
            }
            if (readMap(number, level, true, entries)) {
                return number;
            }
        }
        return 0;
    }

    // The block map at number (level 0 lists data blocks); anchored: one
    // found by the layout, whose first block number is the block after it.
    TStep tree(int64_t number, int32_t level, bool anchored) {
        std::vector<uint32_t> entries;
        if (!readMap(number, level, anchored, entries)) {
            return TStep::Missing;
        }
        layout_.mapBlocks.push_back({place(number), blockSize_});
        for (const uint32_t entry : entries) {
            TStep step = TStep::More;
            if (entry == 0) {
                // A hole, or, when no data follows, past the file's end.
                holes(span(level));
                zerosLast_ = true;
            } else if (level == 0) {
                step = block(entry) ? TStep::More : TStep::Done;
            } else if (place(entry) >= end_) {
                step = TStep::Done;  // its data lies past the file's end too
            } else {
                step = tree(entry, level - 1, false);
                if (step == TStep::Missing) {
                    // Listed by the map that leads here, and no map.
                    if (layout_.doubt.empty()) {
                        layout_.doubt = mapLost();
                    }
                    restAsOneRun();
                    return TStep::Done;
                }
            }
            if (step != TStep::More) {
                return step;
            }
        }
        return TStep::More;
    }

    // A stated length that reaches past the last block the map lists: the
    // blocks after it may be a hole at the file's end (the volume reads
    // zeros there), within the last map block's reach, or the file was cut
    // before its length.
    void endBeforeLength() {
        const int64_t stated = placed_ + wanted_;
        const int64_t mapped = placed_;
        if (zerosLast_ && pendingHoles_ > 0) {
            pendingHoles_ = std::min(pendingHoles_, perBlock_);
            const int64_t zeros = std::min(wanted_, pendingHoles_ * blockSize_);
            pendingHoles_ = 0;
            add({kHoleRun, zeros});
            tailHoles_ = true;
        }
        layout_.doubt =
            wanted_ > 0
                ? Format(
                      "its block map on the ext2/3 volume ends after %d bytes, before the %d "
                      "its format states: it is cut there",
                      mapped, stated)
                : Format(
                      "its block map on the ext2/3 volume ends after %d bytes of the %d its "
                      "format states: the rest is saved as zeros, as the volume reads a "
                      "file's unwritten end",
                      mapped, stated);
    }

    // The data blocks a block map of that level covers.
    int64_t span(int32_t level) const {
        int64_t blocks = 1;
        for (int32_t i = 0; i < level; ++i) {
            blocks *= perBlock_;
        }
        return blocks;
    }

    // Whether the block at number is a block map of that level (0 lists
    // data blocks): block numbers of the volume (zeros between them are
    // holes), at level 0 mostly each the one before plus one; anchored:
    // its first is the block after it, or, where a block group begins
    // after it, one past the group's own blocks.
    bool readMap(int64_t number, int32_t level, bool anchored, std::vector<uint32_t>& entries) {
        const int64_t count = geometry_.blockCount;
        const int64_t offset = place(number);
        if (number <= 0 || (count > 0 && number >= count) || offset + blockSize_ > end_) {
            return false;
        }
        const uint8_t* data = blockAt(offset);
        if (data == nullptr) {
            return false;
        }
        entries.resize(static_cast<size_t>(perBlock_));
        int64_t previous = 0;
        int64_t firstUsed = 0;
        int64_t used = 0;
        // Where the data does not go on in the next block (another run of
        // free blocks): few in a block map, most everywhere in other data.
        int64_t jumps = 0;
        for (int64_t k = 0; k < perBlock_; ++k) {
            const uint32_t entry = GetLE32(data + 4 * k);
            entries[static_cast<size_t>(k)] = entry;
            if (entry == 0) {
                continue;
            }
            if (entry == number || (count > 0 && entry >= count)) {
                return false;
            }
            jumps += previous != 0 && entry != previous + 1 ? 1 : 0;
            previous = entry;
            firstUsed = firstUsed == 0 ? entry : firstUsed;
            ++used;
        }
        if (firstUsed == 0 || (level == 0 && jumps > used / 4 + 2)) {
            return false;
        }
        if (!anchored) {
            return true;
        }
        // A double indirect block that the kernel wrote beside the file's
        // indirect block (or a copy of it in the journal): the map it lists
        // first lists first the block after the file's last.
        std::vector<uint32_t> child;
        if (level == 1 && readMap(firstUsed, 0, false, child) && child.front() == last_ + 1) {
            return true;
        }
        const bool next = firstUsed == number + 1;
        if (!next &&
            !(groupStart(number + 1) && firstUsed > number + 1 &&
              firstUsed - (number + 1) < std::min(geometry_.blocksPerGroup, kMostGroupBlocks))) {
            return false;
        }
        // A double or triple indirect block found by the layout: the map
        // it lists first comes right after it, found the same way.
        return level == 0 || readMap(firstUsed, level - 1, true, child);
    }

    // The bytes of the block at offset; nil where they cannot be read.
    const uint8_t* blockAt(int64_t offset) {
        if (geometry_.readAside && geometry_.readAside(offset, blockSize_, aside_)) {
            return aside_.data();
        }
        if (stream_.Seek(offset, TSeekOrigin::soBeginning) < 0) {
            return nullptr;
        }
        return stream_.getData(static_cast<int32_t>(blockSize_));
    }

    // The file's next data block; false once its bytes are all placed.
    bool block(int64_t number) {
        if (number == 0) {
            holes(1);
            return true;
        }
        const int64_t at = place(number);
        if (geometry_.blockCount > 0 && number >= geometry_.blockCount) {
            // Past the volume (a direct block): the disk's bytes follow.
            restAsOneRun();
            return false;
        }
        if (at >= end_) {
            return false;
        }
        flushHoles();
        if (wanted_ <= 0) {
            return false;
        }
        const int64_t bytes = std::min({blockSize_, wanted_, end_ - at});
        add({at, bytes});
        last_ = number;
        zerosLast_ = false;
        return wanted_ > 0 && at + blockSize_ < end_;
    }

    // Blocks of zeros: they count once data follows them.
    void holes(int64_t blocks) { pendingHoles_ += blocks; }

    void flushHoles() {
        if (pendingHoles_ > 0) {
            const int64_t bytes = std::min(wanted_, pendingHoles_ * blockSize_);
            pendingHoles_ = 0;
            add({kHoleRun, bytes});
        }
    }

    void add(const TDiskRun& run) {
        if (run.length <= 0) {
            return;
        }
        std::vector<TDiskRun>& runs = layout_.runs;
        if (!runs.empty() && runs.back().hole() == run.hole() &&
            (run.hole() || runs.back().start + runs.back().length == run.start)) {
            runs.back().length += run.length;
        } else {
            runs.push_back(run);
        }
        placed_ += run.length;
        wanted_ -= run.length;
    }

    // The rest of the file from the block after the last one on, as it lies.
    void restAsOneRun() {
        const int64_t from = place(last_ + 1);
        if (from >= end_ || wanted_ <= 0) {
            return;
        }
        flushHoles();
        add({from, span_ ? end_ - from : wanted_});
    }

    TComfortDataStream& stream_;
    const TBlockMapGeometry& geometry_;
    // A block read apart from the stream.
    std::vector<uint8_t> aside_;
    const int64_t blockSize_;
    const int64_t perBlock_;
    const int64_t start_;
    const bool span_;
    // span: one past the file's last byte on the disk; else unbounded.
    const int64_t end_;
    // The bytes still wanted (unbounded on a span).
    int64_t wanted_;
    int64_t placed_ = 0;
    int64_t pendingHoles_ = 0;
    // The file's stated length ends in the blocks after its map's last.
    bool tailHoles_ = false;
    bool keepTailZeros_ = false;
    TDirectHoles directHoles_;
    // The last entries read were zeros: no data block came after them.
    bool zerosLast_ = false;
    // The last data block placed.
    int64_t last_ = 0;
    TFileLayout layout_;
};

}  // namespace

namespace {

TFileLayout layoutOf(TComfortDataStream& stream, const TBlockMapGeometry& geometry, int64_t start,
                     int64_t stop, bool span, bool tailZeros, TDirectHoles holes) {
    const int64_t blockSize = geometry.blockSize;
    const int64_t length = stop - start + 1;
    // (Block 0 holds the volume's boot block and superblock: no file's.)
    if (blockSize < 1024 || blockSize > 65536 || start <= geometry.volumeOffset ||
        (start - geometry.volumeOffset) % blockSize != 0 || length <= 0) {
        TFileLayout layout;
        layout.runs = {{start, length}};
        return layout;
    }
    TMapWalk walk(stream, geometry, start, stop, span);
    if (tailZeros) {
        walk.keepTailZeros();
    }
    walk.holesAmongDirect(holes);
    return walk.walk();
}

}  // namespace

TFileLayout carvedFileLayout(TComfortDataStream& stream, const TBlockMapGeometry& geometry,
                             int64_t start, int64_t stop, bool span, TDirectHoles holes) {
    return layoutOf(stream, geometry, start, stop, span, false, holes);
}

std::vector<TDiskRun> carvedFileRuns(TComfortDataStream& stream, const TBlockMapGeometry& geometry,
                                     int64_t start, int64_t stop, bool span, TDirectHoles holes) {
    return layoutOf(stream, geometry, start, stop, span, true, holes).runs;
}

}  // namespace kv
