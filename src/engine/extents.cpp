/*
 * Keeps a file's runs in order and turns a byte range of the file into reads of the medium. The
 * list refuses runs that would break its order, which is what lets lookups search it by halves.
 * The reader walks a request stretch by stretch; allocated stretches go through one private disk
 * routine that splits them into whole-block requests and partial blocks. After each request that
 * routine looks at the disk's last-read state, so no other read of the same disk may come between
 * the two.
 */
#include "engine/extents.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "disks/disks.h"

namespace kv {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// a x b, or the largest value when that does not fit (a, b >= 0).
int64_t mulOrMax(int64_t a, int64_t b) {
    int64_t result = 0;
    return __builtin_mul_overflow(a, b, &result) ? kInt64Max : result;
}

}  // namespace

// ---- TExtentList ----------------------------------------------------------------------

TExtentList::TExtentList(int64_t unitSize) : unitSize_(unitSize) {}

bool TExtentList::add(int64_t logical, int64_t physical, int64_t length) {
    // Only the overflow checks matter here, the value of end is not used. They let logicalEnd()
    // and the merge test below add without checks of their own.
    int64_t end = 0;
    if (logical < 0 || length <= 0 || (physical < 0 && physical != TExtent::Sparse) ||
        __builtin_add_overflow(logical, length, &end) ||
        (physical != TExtent::Sparse && __builtin_add_overflow(physical, length, &end))) {
        return false;
    }
    if (!runs_.empty()) {
        TExtent& last = runs_.back();
        // A start beyond the last end is accepted: the units between stay uncovered, and the
        // reader counts them as missing.
        if (logical < last.logicalEnd()) {
            return false;
        }
        if (logical == last.logicalEnd()) {
            const bool bothSparse = last.isSparse() && physical == TExtent::Sparse;
            // After {0, 100, 8}, a run (8, 108, 4) merges into {0, 100, 12}, while (8, 200, 4)
            // gets its own entry. The sparse test is needed because Sparse is -1: a sparse run of
            // length 1 would give -1 + 1 = 0 and swallow a run at physical unit 0.
            const bool continues = !last.isSparse() && physical == last.physical + last.length;
            if (bothSparse || continues) {
                last.length += length;
                return true;
            }
        }
    }
    runs_.push_back({logical, physical, length});
    return true;
}

void TExtentList::clear() {
    runs_.clear();
}

const TExtent* TExtentList::find(int64_t logical) const {
    // Finds the first run that starts after the unit; the one before it is the only run that can
    // hold it. With runs 0..7 and 20..23, unit 10 steps back to 0..7 and gives nullptr, since 10
    // is past its end. The pointer returned is into the vector, so a later add or clear can
    // invalidate it.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), logical,
                               [](int64_t v, const TExtent& r) { return v < r.logical; });
    if (it == runs_.begin()) {
        return nullptr;
    }
    --it;
    return logical < it->logicalEnd() ? &*it : nullptr;
}

int64_t TExtentList::allocatedUnits(int64_t logical, int64_t count) const {
    int64_t end = 0;
    if (count <= 0 || __builtin_add_overflow(logical, count, &end)) {
        return 0;
    }
    int64_t allocated = 0;
    for (const TExtent& run : runs_) {
        if (run.isSparse()) {
            continue;
        }
        // Counts the overlap of run and request: with units 0..7 allocated and 8..15 sparse,
        // asking for 8 units from 4 gives 4.
        const int64_t from = std::max(run.logical, logical);
        const int64_t to = std::min(run.logicalEnd(), end);
        if (from < to) {
            allocated += to - from;
        }
    }
    return allocated;
}

// ---- TExtentReader --------------------------------------------------------------------

TExtentReader::TExtentReader(TDisk* disk, int64_t base, int64_t low, int64_t high)
    : disk_(disk), base_(base), low_(std::max<int64_t>(low, 0)), high_(high) {}

int64_t TExtentReader::readDisk(uint8_t* out, int64_t count, int64_t offset, bool& clean) {
    // Without a doubts list, a request the disk refuses ends the read, even when the disk can name
    // the blocks that failed.
    return readDisk(out, count, offset, clean, nullptr, 0);
}

int64_t TExtentReader::readDisk(uint8_t* out, int64_t count, int64_t offset,
                                TExtentReadResult& account, int64_t fileOffset) {
    const int64_t done = readDisk(out, count, offset, account.clean, &account.doubts, fileOffset);
    int64_t end = 0;
    // Looks at the disk's size, not at the caller's bounds, so a read cut short by high_ alone
    // does not set the flag. On a disk of 10240 bytes with 512-byte blocks, 1024 bytes from 9728
    // yield at most 512 and set it.
    if (done < count && disk_ != nullptr &&
        (__builtin_add_overflow(offset, count, &end) || end > disk_->getSize())) {
        account.pastMediumEnd = true;
    }
    return done;
}

bool TExtentReader::readPartAside(uint8_t* out, int64_t n, int64_t position) {
    // The n bytes must not cross a block end; readDisk sees to that. With 512-byte blocks,
    // position 1300 reads block 2 and copies from byte 276 of it.
    const int64_t bs = disk_->getBlockSize();
    std::vector<uint8_t> block(static_cast<size_t>(bs));
    if (disk_->readBlocksAside(1, block.data(), static_cast<uint64_t>(position / bs))) {
        std::memcpy(out, block.data() + position % bs, static_cast<size_t>(n));
        return true;
    }
    return disk_->read(static_cast<size_t>(n), out, static_cast<uint64_t>(position));
}

int64_t TExtentReader::readDisk(uint8_t* out, int64_t count, int64_t offset, bool& clean,
                                TByteDoubts* doubts, int64_t fileOffset) {
    if (out == nullptr || count <= 0) {
        return 0;
    }
    int64_t done = 0;
    const int64_t bs = disk_ != nullptr ? disk_->getBlockSize() : 0;
    const int64_t high = disk_ != nullptr ? std::min(high_, disk_->getSize()) : 0;
    // A request the disk answered, cleanly or with its blocks in doubt.
    const auto answered = [&](bool ok, int64_t position, int64_t n) {
        if (ok && disk_->lastReadWasClean()) {
            return true;
        }
        // A request the disk gave up still hands back its blocks, those it
        // could not read as zeros in doubt: the bytes after them are read.
        if (!ok && (doubts == nullptr || disk_->lastReadDoubts().empty())) {
            // Leaves before clean and doubts are touched, so the caller can ask for the same
            // blocks again one at a time without noting any of them twice.
            return false;
        }
        // Bytes read whole but in doubt (a RAID row whose parity fails) are
        // no zeros: the doubts name them, the read counts as clean.
        clean = clean && ok && disk_->lastReadWasWhole();
        if (doubts != nullptr) {
            // Turns the disk position into a file position: a request at offset + 512 is noted at
            // fileOffset + 512.
            noteDoubts(position, n, *doubts, fileOffset + (position - offset));
        }
        return true;
    };
    // low_ is at least 0, so a negative offset is turned away here too. Without a disk bs is 0,
    // and the whole buffer becomes zeros below.
    if (bs > 0 && offset >= low_ && offset < high) {
        const int64_t available = std::min(count, high - offset);
        // The largest request the disk takes, in whole blocks.
        const int64_t chunk = std::max<int64_t>(bs, TDisk::kMaxByteRead / bs * bs);
        while (done < available) {
            const int64_t position = offset + done;
            const int64_t inBlock = position % bs;
            uint8_t* at = out + done;
            int64_t n = 0;
            bool ok = false;
            // Takes the bytes up to the next block boundary, or a tail shorter than a block. With
            // 512-byte blocks, 1600 bytes from 1000 become 24 bytes, then three whole blocks (1536
            // bytes), then a tail of 40.
            if (inBlock != 0 || available - done < bs) {
                n = std::min(available - done, bs - inBlock);
                ok = aside_
                         ? readPartAside(at, n, position)
                         : disk_->read(static_cast<size_t>(n), at, static_cast<uint64_t>(position));
            } else {
                n = std::min((available - done) / bs * bs, chunk);
                const auto blocks = static_cast<uint32_t>(n / bs);
                const auto first = static_cast<uint64_t>(position / bs);
                ok = aside_ ? disk_->readBlocksAside(blocks, at, first)
                            : disk_->readBlocks(blocks, at, first);
                if (!answered(ok, position, n)) {
                    // Find the first block that fails, so that the blocks
                    // before it still count.
                    int64_t good = 0;
                    while (n > bs && good < n &&
                           answered(disk_->readBlocks(1, at + good,
                                                      static_cast<uint64_t>(position + good) /
                                                          static_cast<uint64_t>(bs)),
                                    position + good, bs)) {
                        good += bs;
                    }
                    done += good;
                    break;
                }
                done += n;
                continue;
            }
            if (!answered(ok, position, n)) {
                break;
            }
            done += n;
        }
    }
    if (done < count) {
        // Also overwrites whatever a failed request may have left in the buffer.
        std::memset(out + done, 0, static_cast<size_t>(count - done));
    }
    return done;
}

void TExtentReader::noteDoubts(int64_t at, int64_t n, TByteDoubts& doubts, int64_t fileAt) {
    const int64_t bs = disk_->getBlockSize();
    const TReadDoubts& blocks = disk_->lastReadDoubts();
    if (blocks.empty()) {
        // The disk said only that the read was not clean: all of it.
        doubts.add({fileAt, n, (n + bs - 1) / bs, disk_->readDoubtReason(), TDisk::kZerosPhrase});
        return;
    }
    for (const TReadDoubt& d : blocks) {
        const int64_t first = static_cast<int64_t>(d.firstBlock);
        // A doubt covers whole blocks and may reach beyond the request, so it is clipped to the
        // bytes asked for.
        const int64_t from = std::max(first * bs, at);
        const int64_t to = std::min((first + static_cast<int64_t>(d.blockCount)) * bs, at + n);
        if (from < to) {
            // Counts the blocks touched, not bytes divided by block size: with 512-byte blocks,
            // bytes 1000 to 1100 are only 100 bytes but touch blocks 1 and 2, which gives 2.
            const int64_t sectors = (to + bs - 1) / bs - from / bs;
            doubts.add({fileAt + (from - at), to - from, sectors, d.reason, d.bytes});
        }
    }
}

TExtentReadResult TExtentReader::read(const TExtentList& list, void* buffer, int64_t count,
                                      int64_t offset) {
    TExtentReadResult result;
    if (buffer == nullptr || count <= 0) {
        return result;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    // Bytes no run gives are zeros; those read are written once.
    const auto zeros = [&](int64_t from, int64_t n) {
        if (n > 0) {
            std::memset(out + (from - offset), 0, static_cast<size_t>(n));
        }
    };
    const int64_t us = list.unitSize();
    int64_t end = 0;
    if (us <= 0 || offset < 0 || __builtin_add_overflow(offset, count, &end)) {
        std::memset(out, 0, static_cast<size_t>(count));
        result.missing = count;
        return result;
    }
    // Once set it stays set: bytes read after the first missing one count in neither figure. 4096
    // bytes read, 512 lost and 4096 read give leading 4096 and missing 512.
    bool gap = false;
    auto account = [&](int64_t n, bool ok) {
        if (!ok) {
            result.missing += n;
            gap = true;
        } else if (!gap) {
            result.leading += n;
        }
    };
    const int64_t valid = list.validLength();
    int64_t pos = offset;
    while (pos < end) {
        // Tested before the run lookup, so that bytes past the valid length count as good zeros
        // even where no run covers them.
        if (pos >= valid) {
            zeros(pos, end - pos);
            account(end - pos, true);
            break;
        }
        const int64_t unit = pos / us;
        const TExtent* run = list.find(unit);
        // Stops at the valid length inside a run as well: with a valid length of 5000, a run of
        // bytes 0..8191 is read up to 4999 and the next turn zeros the rest.
        int64_t stop = std::min(end, valid);
        if (run == nullptr) {
            // Missing up to the next run, if one follows.
            const auto& runs = list.runs();
            auto next = std::upper_bound(runs.begin(), runs.end(), unit,
                                         [](int64_t v, const TExtent& r) { return v < r.logical; });
            if (next != runs.end()) {
                // A product too large for 64 bits becomes the largest value and so leaves stop
                // where it was.
                stop = std::min(stop, mulOrMax(next->logical, us));
            }
            zeros(pos, stop - pos);
            account(stop - pos, false);
            pos = stop;
            continue;
        }
        stop = std::min(stop, mulOrMax(run->logicalEnd(), us));
        const int64_t n = stop - pos;
        if (run->isSparse()) {
            zeros(pos, n);
            account(n, true);
        } else {
            // The disk offset of pos; one that does not fit in 64 bits is
            // outside every disk.
            int64_t at = 0;
            // With 4096-byte units, base 1048576 and a run {10, 500, 4}, file byte 45156 is byte
            // 100 of unit 11. That is unit 501 on the medium, hence disk byte 2052096 + 1048576 +
            // 100 = 3100772.
            const int64_t unitOnMedium = run->physical + (unit - run->logical);
            const bool fits = !__builtin_mul_overflow(unitOnMedium, us, &at) &&
                              !__builtin_add_overflow(at, base_, &at) &&
                              !__builtin_add_overflow(at, pos % us, &at);
            int64_t got = 0;
            if (fits) {
                // Fills all n bytes, zeros for those it could not read.
                got = readDisk(out + (pos - offset), n, at, result, pos);
            } else {
                zeros(pos, n);
                result.pastMediumEnd = true;
            }
            // The bytes got come first in the file and must be accounted first; the other way
            // round the gap would keep them out of leading.
            account(got, true);
            if (got < n) {
                account(n - got, false);
            }
        }
        // Moves on even after a failed stretch, so the runs behind it are still read.
        pos = stop;
    }
    return result;
}

}  // namespace kv
