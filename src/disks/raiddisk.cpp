/*
 * Presents several member disks as one disk, either concatenated or striped with optional parity.
 * setMember and setParameters change the set and then recompute the validation flags and the
 * per-member size, which getBlockCount turns into the capacity. A read enters at readBlocksImpl,
 * which refuses a set without capacity and otherwise goes to the JBOD or the striped reader. These
 * cut the request into pieces that each lie on one member, and the striped reader rebuilds a piece
 * by XOR when its member is missing or fails. A separate diagnostic compares the members with a
 * reference disk and logs which one holds which stripe.
 */
#include "disks/raiddisk.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>

#include "foundation/format.h"
#include "foundation/generalutils.h"

namespace kv {

namespace {

// Counts every RAID disk of the process: the first is RAID00.
std::atomic<int> raidDiskCounter{0};
// A rebuild buffer up to this size is kept for the next read; a larger one
// (a read of many blocks with a large stripe) is given back after its read.
constexpr size_t kKeptRebuildBytes = size_t(4) << 20;

// Block counts are unsigned but the arithmetic here is signed; a count above the int64_t maximum
// would turn negative in the cast, so it is held at that maximum.
int64_t clampedCount(const TDisk* disk) {
    const uint64_t count = disk->getBlockCount();
    return count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(count);
}

}  // namespace

// A new set starts as RAID0 with no disks, so it has no readable blocks until members and
// parameters are set. The atomic counter hands each object its own number, also when several
// threads create sets: RAID00, RAID01 and so on.
TRAIDDisk::TRAIDDisk(const std::string& productID)
    : TDisk("TRAIDDisk"),
      productID_(productID),
      params_(
          std::make_unique<TRAIDParameters>(TRAIDType::RAID0, 0, 0, 0, TParityRotation::forward)),
      raidName_(Format("RAID%.2d", raidDiskCounter.fetch_add(1))) {
    setBlockSize(512);
    blockCount = 0;
    setName(raidName_);
    setWholePhysicalDisk(true);
    probeBuffers_.reserve(16);
    combinations_.reserve(16);
}

TRAIDDisk::~TRAIDDisk() {
    Log(TLogLevel::DEBUG, "TRAIDDisk.destroy");
}

// With translate, i is a column of the layout and the disk order names the slot holding it: if
// diskOrder(0) is 2, column 0 is members_[2]. Without it, i is the slot itself. The translated
// slot is range-checked too, so an unusable order entry looks like a missing member.
TDisk* TRAIDDisk::getMember(int i, bool translate) const {
    if (i < 0 || i >= kMaxMembers) {
        return nullptr;
    }
    const int slot = translate ? params_->diskOrder(i) : i;
    return slot >= 0 && slot < kMaxMembers ? members_[static_cast<size_t>(slot)] : nullptr;
}

// Tests the slots directly, without the disk order. determineRefDiskLayout relies on this before
// it dereferences members_ without further tests.
bool TRAIDDisk::allMembersPresent() const {
    for (int i = 0; i < params_->diskCount(); ++i) {
        if (!members_[static_cast<size_t>(i)]) {
            return false;
        }
    }
    return true;
}

// Fills slot i, or empties it when disk is null. Only the plain pointer is stored, so the disk
// must outlive its place in the set. A refused disk leaves the slot as it was.
void TRAIDDisk::setMember(int i, TDisk* disk) {
    if (i < 0 || i >= kMaxMembers) {
        Log(TLogLevel::ERROR, "Error: invalid member number (%d)!", i);
        return;
    }
    if (disk) {
        // Block sizes are powers of two from 512 bytes to 64 KiB; anything
        // else would break the block arithmetic of every read.
        const uint32_t size = disk->getBlockSize();
        // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 520 & 519 is
        // 512 and gets refused.
        if (size < 512 || size > 65536 || (size & (size - 1)) != 0) {
            Log(TLogLevel::ERROR, "Error: member %d has an unusable block size (%d)!", i, size);
            return;
        }
        // The latest member sets the block size of the whole set. This must come before
        // validateAndUpdate, which compares every member with it and flags those that differ.
        setBlockSize(size);
    }
    members_[static_cast<size_t>(i)] = disk;
    validateAndUpdate();
    // Parity results gathered with the previous members do not hold for the new ones.
    forgetChecks();
}

void TRAIDDisk::setParameters(const TRAIDParameters& params) {
    params_->assign(params);
    validateAndUpdate();
    forgetChecks();
}

// Blocks that column i contributes after its first sector: 1000 blocks with a first sector of 64
// give 936. Missing members and those ending before their first sector give 0, so callers can cast
// the result to unsigned.
int64_t TRAIDDisk::memberSpan(int i) const {
    const TDisk* member = getMember(i, true);
    if (!member) {
        return 0;
    }
    return std::max<int64_t>(clampedCount(member) - params_->getFirstSector(i), 0);
}

// Recomputes everything derived from members and parameters, and so must run after each change to
// either. Missing members are skipped, which lets a set with a gap keep the size its present
// members allow.
void TRAIDDisk::validateAndUpdate() {
    validationFlags_ = 0;
    perMemberBlocks_ = 0;
    bool first = true;
    const int n = params_->diskCount();
    for (int i = 0; i < n; ++i) {
        const TDisk* member = getMember(i, true);
        if (!member) {
            continue;
        }
        if (clampedCount(member) < params_->getFirstSector(i)) {
            // getBlockCount does not test this flag, but the span of such a member is 0: a striped
            // set shrinks to nothing, and a JBOD set merely loses that member's room.
            validationFlags_ |= kFirstSectorPastEnd;
        }
        const int64_t usable = memberSpan(i);
        // The smallest member limits a striped set: spans of 1000, 990 and 1005 give 990. The
        // first flag keeps the initial 0 from winning the minimum.
        perMemberBlocks_ = first ? usable : std::min(perMemberBlocks_, usable);
        first = false;
        if (member->getBlockSize() != blockSize) {
            validationFlags_ |= kMixedBlockSizes;
        }
    }
    // A set with no disks yet is not flagged as invalid here; getBlockCount asks isValid itself
    // and reports 0 if it fails.
    if (n > 0 && !params_->isValid()) {
        validationFlags_ |= kInvalidLayout;
    }
    if (validationFlags_ != 0) {
        Log(TLogLevel::ERROR, "TRAIDDisk.validateAndUpdate: validation failed!");
    }
}

uint64_t TRAIDDisk::getBlockCount() const {
    // Members of other block sizes would overrun the read buffers, and an
    // invalid layout has no geometry: neither gives a readable disk.
    if ((validationFlags_ & (kMixedBlockSizes | kInvalidLayout)) != 0 || !params_->isValid()) {
        return 0;
    }
    const int n = params_->diskCount();
    uint64_t total = 0;
    if (params_->raidType() == TRAIDType::JBOD) {
        constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        for (int i = 0; i < n; ++i) {
            // Both operands are at most 2^63 - 1, so their sum fits in 64 unsigned bits before it
            // is cut back to the signed maximum.
            total = std::min(total + static_cast<uint64_t>(memberSpan(i)), kMax);  // no wrap
        }
        return total;
    }
    const auto per = static_cast<uint64_t>(perMemberBlocks_);
    const auto columns = static_cast<uint64_t>(params_->dataColumns());
    // Parity takes no part in the capacity: 1000 blocks per member and 3 data columns give 3000. A
    // product beyond 64 bits leaves the set unreadable, while one that only exceeds the signed
    // range is clamped.
    if (__builtin_mul_overflow(per, columns, &total)) {
        return 0;
    }
    return std::min<uint64_t>(total, std::numeric_limits<int64_t>::max());
}

bool TRAIDDisk::openImpl(bool writeAccess) {
    Log(TLogLevel::INFO, "TRAIDDisk.openImpl");
    // Slots are walked without translation, since the column order makes no difference to opening.
    for (int i = 0; i < params_->diskCount(); ++i) {
        if (TDisk* member = members_[static_cast<size_t>(i)]) {
            member->open(writeAccess);
        }
    }
    return true;
}

void TRAIDDisk::closeImpl() {
    Log(TLogLevel::INFO, "TRAIDDisk.closeImpl");
    for (int i = 0; i < params_->diskCount(); ++i) {
        if (TDisk* member = members_[static_cast<size_t>(i)]) {
            member->close();
        }
    }
}

bool TRAIDDisk::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    auto* out = static_cast<uint8_t*>(buffer);
    bool ok = false;
    if (getBlockCount() > 0) {
        ok = params_->raidType() == TRAIDType::JBOD ? readBlocksJBOD(count, out, startBlock)
                                                    : readBlocksStriped(count, out, startBlock);
    } else {
        // The caller's buffer is filled even for a refused read, so it never shows stale memory.
        std::memset(out, 0, static_cast<size_t>(count) * blockSize);
    }
    if (!ok) {
        incErrorCounter(1);
    }
    return ok;
}

// Walks the members with base as the set's block number where the current one begins; start never
// falls below base while blocks remain, so start - base cannot wrap. With spans 100 and 50,
// reading 20 blocks at 90 takes 10 from block 90 of the first span and 10 from block 0 of the
// second.
bool TRAIDDisk::readBlocksJBOD(uint32_t count, uint8_t* buffer, uint64_t start) {
    const size_t bs = blockSize;
    bool ok = true;
    uint64_t base = 0;
    for (int i = 0; i < params_->diskCount() && count > 0; ++i) {
        TDisk* member = getMember(i, true);
        if (!member) {
            continue;  // a missing member takes no room
        }
        const auto span = static_cast<uint64_t>(memberSpan(i));
        if (base + span > start) {
            const uint64_t rel = start - base;
            const auto k = static_cast<uint32_t>(std::min<uint64_t>(count, span - rel));
            const auto memberBlock = static_cast<uint64_t>(params_->getFirstSector(i)) + rel;
            // Blocks a member handed back as zeros are no data of the set:
            // the set's read names them.
            if (!readSingleDiskBlocks(member, static_cast<int64_t>(memberBlock), k, buffer)) {
                ok = false;
            } else {
                noteMemberDoubt(i, false, k, start);
            }
            buffer += k * bs;
            start += k;
            count -= k;
        }
        base += span;
    }
    // The request ran past the last member: the rest is zeroed and the read counts as failed,
    // though the blocks before it are in place.
    if (count > 0) {
        std::memset(buffer, 0, count * bs);
        ok = false;
    }
    return ok;
}

bool TRAIDDisk::readSingleDiskBlocks(TDisk* disk, int64_t start, uint32_t count, uint8_t* buffer) {
    // A member that zero-filled blocks it could not read has not given
    // them: parity may still have them.
    return disk->readBlocks(count, buffer, static_cast<uint64_t>(start)) &&
           disk->lastReadWasClean();
}

// Computes one column's piece as the XOR of the same blocks on all other columns, parity included.
// With data 5 and 3 the parity is 6, and a lost 3 comes back as 5 ^ 6. One further missing or
// failing member makes this impossible; out is then zeroed, because a partial XOR is not data.
bool TRAIDDisk::rebuildPiece(int32_t column, int64_t memberOffset, uint32_t k, uint8_t* out,
                             uint8_t* temp, bool& readFailed) {
    const size_t bytes = static_cast<size_t>(k) * blockSize;
    std::memset(out, 0, bytes);
    for (int j = 0; j < params_->diskCount(); ++j) {
        if (j == column) {
            continue;
        }
        TDisk* member = getMember(j, true);
        if (!member) {
            Log(TLogLevel::DEBUG, "Error: not enough disks to compute data by parity");
            std::memset(out, 0, bytes);
            return false;
        }
        if (!readSingleDiskBlocks(member, memberOffset + params_->getFirstSector(j), k, temp)) {
            incErrorCounter(1);
            std::memset(out, 0, bytes);
            // Tells the caller that a present member failed, which it reports as a read error, as
            // opposed to a member that is simply absent.
            readFailed = true;
            return false;
        }
        XorBuffer(out, temp, bytes);
    }
    return true;
}

// Grows the scratch buffer on demand and returns null when allocation fails. The old buffer is
// released first, so both never exist together, and its size is set to 0 so that a later call
// tries again.
uint8_t* TRAIDDisk::rebuildBuffer(size_t bytes) {
    if (rebuildBufferBytes_ < bytes) {
        rebuildBuffer_.reset();
        rebuildBufferBytes_ = 0;
        try {
            rebuildBuffer_ = AllocAlignedBuffer(bytes);
            rebuildBufferBytes_ = bytes;
        } catch (const std::exception&) {
            Log(TLogLevel::ERROR, "Error allocating temporary parity buffer");
        }
    }
    return rebuildBuffer_.get();
}

// Splits the request at stripe boundaries. With S = 128, 200 blocks at 300 start in stripe 2 at
// offset 44, giving a piece of 84 blocks and then 116 from the start of stripe 3.
bool TRAIDDisk::readBlocksStriped(uint32_t count, uint8_t* buffer, uint64_t start) {
    const size_t bs = blockSize;
    const int64_t S = params_->stripeSectors();
    if (!params_->isValid() || S < 1) {
        std::memset(buffer, 0, count * bs);
        return false;
    }
    const bool parity = params_->parityRotation() != TParityRotation::none;
    const bool checking = parityChecks_ && canCheckParity();
    // No piece exceeds the stripe or the initial count, so one scratch buffer of this size serves
    // every rebuild in the loop.
    const size_t pieceBytes = static_cast<size_t>(std::min<int64_t>(count, S)) * bs;
    uint8_t* temp = nullptr;
    bool ok = true;
    while (count > 0) {
        const auto stripe = static_cast<int64_t>(start / static_cast<uint64_t>(S));
        const int64_t offs = static_cast<int64_t>(start % static_cast<uint64_t>(S));
        const auto k = static_cast<uint32_t>(std::min<int64_t>(count, S - offs));
        int32_t column = 0;
        int32_t parityColumn = 0;
        int64_t row = 0;
        params_->computeRowCol(stripe, column, row, parityColumn);
        // Each row takes S blocks on every member, so this offset is common to all columns; only
        // the first sector added at the read differs.
        const int64_t memberOffset = row * S + offs;
        TDisk* member = getMember(column, true);
        // A row read for the first time while checking is read whole from
        // every member and its parity checked; its pieces come from there.
        if (checking && !rowChecked(row)) {
            checkRow(row);
        }
        bool have = checking && readFromCheckedRow(row, column, offs, k, buffer);
        have = have ||
               (member && readSingleDiskBlocks(
                              member, memberOffset + params_->getFirstSector(column), k, buffer));
        // A missing member, or one that failed, is rebuilt from the others
        // where there is parity.
        bool rebuildFailed = false;
        bool rebuilt = false;
        // Without parity a missing member's blocks read as zeros and the read still succeeds, so
        // the rest of the set stays usable.
        if (!member && !parity) {
            std::memset(buffer, 0, k * bs);
        } else if (parity && !have) {
            rebuilt = true;
            temp = temp != nullptr ? temp : rebuildBuffer(pieceBytes);
            if (!temp) {
                std::memset(buffer, 0, k * bs);
            } else {
                have = rebuildPiece(column, memberOffset, k, buffer, temp, rebuildFailed);
            }
        }
        // Data that a present member could not give and parity could not
        // rebuild is reported; a member the user left out is not.
        if ((member && !have) || rebuildFailed) {
            ok = false;
        }
        // Doubts are noted only for pieces that were delivered, and before start moves on, since
        // they are recorded under the set's own block number.
        if (have) {
            if (checking) {
                noteParityDoubts(row, offs, k, start);
            }
            noteMemberDoubt(column, rebuilt, k, start);
        }
        buffer += k * bs;
        start += k;
        count -= k;
    }
    if (rebuildBufferBytes_ > kKeptRebuildBytes) {
        rebuildBuffer_.reset();
        rebuildBufferBytes_ = 0;
    }
    return ok;
}

void TRAIDDisk::dump() {
    TDisk::dump();
    Log(TLogLevel::INFO, "-------------RAIDDisk dump-----------");
    Log(TLogLevel::INFO, "productID: %s", productID_);
    Log(TLogLevel::INFO, "blockCount: %d (%d)", getBlockCount(), getSize());
    Log(TLogLevel::INFO, "blockSize:  %d", blockSize);
    for (int i = 0; i < params_->diskCount(); ++i) {
        if (TDisk* member = getMember(i, false)) {
            Log(TLogLevel::INFO, "  idx%02d: %s (%s)", i, member->getName(),
                getDiskClassName(member));
        } else {
            Log(TLogLevel::INFO, "  idx%02d - missing", i);
        }
    }
    params_->dump();
}

// Logs, for rows 0 to 20, which member holds which stripe of the reference disk, by trying disk
// orders until one matches. It changes no parameters. It needs every member, at least two data
// columns plus parity, and a stripe small enough for three buffers of that size.
void TRAIDDisk::determineRefDiskLayout() {
    const int n = params_->diskCount();
    const int64_t S = params_->stripeSectors();
    if (!referenceDisk_ || referenceDisk_->getBlockSize() != blockSize || !allMembersPresent() ||
        n < 3 || S < 1 || S > TRAIDParameters::kMaxStripeSectors / 16) {
        return;
    }
    Log(TLogLevel::INFO, "TRAIDDisk.determineRefDiskLayout - stripeSectors=%d, cols=%d", S, n);
    const size_t bytes = static_cast<size_t>(S) * blockSize;
    std::vector<uint8_t> piece(bytes), sum(bytes), ref(bytes);
    for (int i = 0; i < n; ++i) {
        members_[static_cast<size_t>(i)]->open(false);
    }
    referenceDisk_->open(false);
    const auto count = static_cast<uint32_t>(S);
    for (int64_t row = 0; row <= 20; ++row) {
        std::string label = "--not found--";
        // Each order puts the candidate parity member last. The others are compared with the n - 1
        // reference stripes of the row and XORed into sum; returning true moves on to the next
        // order, false ends the search.
        ForEachDiskOrder(n, [&](const std::array<int32_t, 14>& order) {
            std::fill(sum.begin(), sum.end(), 0);
            int differences = 0;
            bool refEmpty = true;
            for (int i = 0; i < n; ++i) {
                TDisk* member = members_[static_cast<size_t>(order[static_cast<size_t>(i)])];
                member->readBlocks(count, piece.data(),
                                   static_cast<uint64_t>(params_->getFirstSector(i) + row * S));
                if (i == n - 1) {
                    break;
                }
                XorBuffer(sum.data(), piece.data(), bytes);
                referenceDisk_->readBlocks(count, ref.data(),
                                           static_cast<uint64_t>(((n - 1) * row + i) * S));
                refEmpty = refEmpty && IsFilledWith(ref.data(), bytes, 0);
                differences += piece != ref ? 1 : 0;
            }
            // An all-zero reference row cannot tell the members apart, and no other order would
            // change that.
            if (refEmpty) {
                label = "--ref empty--";
                return false;
            }
            if (differences > 0) {
                return true;
            }
            // After the loop, piece holds the last member's stripe, which is parity if it equals
            // the XOR of the rest.
            const bool parityFound = piece == sum;
            std::vector<std::string> cells(static_cast<size_t>(n), parityFound ? "*" : "?");
            for (int i = 0; i < n - 1; ++i) {
                // Cells are indexed by slot, not column. For n = 3, row 2 and order 1, 2, 0, slot
                // 1 shows 4, slot 2 shows 5 and slot 0 shows * or ?.
                cells[static_cast<size_t>(order[static_cast<size_t>(i)])] =
                    std::to_string((n - 1) * row + i);
            }
            label.clear();
            for (const std::string& cell : cells) {
                label += Format("%-6s", cell);
            }
            return false;
        });
        Log(TLogLevel::INFO, "row %04d (%04d):  %s", row, (n - 1) * row * S, label);
    }
    referenceDisk_->close();
    for (int i = 0; i < n; ++i) {
        members_[static_cast<size_t>(i)]->close();
    }
}

}  // namespace kv
