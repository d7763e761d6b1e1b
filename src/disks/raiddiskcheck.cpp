// The checks a RAID disk makes of the data it hands back: the parity of the
// rows a read touches, and the members that may not belong to the set.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "disks/raiddisk.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"

namespace kv {

namespace {

// Made once: a doubt is noted for every piece of a row in doubt.
const std::string& doubtReason() {
    static const std::string reason = "sectors may be wrong";
    return reason;
}
const std::string& parityDoubt() {
    static const std::string bytes =
        "may differ: the RAID set's parity does not hold where it lies: a member may be stale or "
        "damaged";
    return bytes;
}
// A row whose members' units together pass this size is not checked: its
// buffer would be out of all proportion to the read.
constexpr size_t kMaxRowBytes = size_t(64) << 20;

std::string memberDoubt(int slot) {
    return Format(
        "may differ: member %d may not belong to this set (see the warning): its part of the "
        "file may be another set's data",
        slot);
}

}  // namespace

bool TRAIDDisk::canCheckParity() const {
    return params_->raidType() == TRAIDType::RAID5 &&
           params_->parityRotation() != TParityRotation::none && params_->isValid() &&
           validationFlags_ == 0 && allMembersPresent();
}

void TRAIDDisk::setParityChecks(bool on) {
    parityChecks_ = on;
    forgetChecks();
}

void TRAIDDisk::setDoubtedMembers(const std::vector<int>& slots) {
    doubtedMembers_ = slots;
}

void TRAIDDisk::forgetChecks() {
    checkedRows_.clear();
    failedRows_.clear();
    bufferedRow_ = -1;
    if (!parityChecks_) {
        rowBuffer_.reset();
        rowBufferBytes_ = 0;
    }
}

bool TRAIDDisk::rowChecked(int64_t row) const {
    const auto word = static_cast<size_t>(row / 64);
    return word < checkedRows_.size() && (checkedRows_[word] >> (row % 64) & 1) != 0;
}

void TRAIDDisk::checkRow(int64_t row) {
    const auto word = static_cast<size_t>(row / 64);
    if (word >= checkedRows_.size()) {
        checkedRows_.resize(word + 1, 0);
    }
    checkedRows_[word] |= uint64_t(1) << (row % 64);
    bufferedRow_ = -1;
    const int n = params_->diskCount();
    const int64_t S = params_->stripeSectors();
    // The last row of the members may be a part of a unit.
    const auto blocks = static_cast<uint32_t>(std::min<int64_t>(S, perMemberBlocks_ - row * S));
    const size_t unitBytes = static_cast<size_t>(S) * blockSize;
    if (blocks == 0 || unitBytes * static_cast<size_t>(n + 1) > kMaxRowBytes) {
        return;
    }
    // Only the blocks checked are kept: a unit of a large stripe may reach
    // far past the members' ends.
    const size_t bytes = static_cast<size_t>(blocks) * blockSize;
    const size_t needed = bytes * static_cast<size_t>(n + 1);
    if (rowBufferBytes_ < needed) {
        rowBuffer_.reset();
        rowBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(needed);
        rowBufferBytes_ = needed;
    }
    uint8_t* sum = rowBuffer_.get() + bytes * static_cast<size_t>(n);
    std::memset(sum, 0, bytes);
    for (int j = 0; j < n; ++j) {
        uint8_t* unit = rowBuffer_.get() + bytes * static_cast<size_t>(j);
        if (!readSingleDiskBlocks(getMember(j, true), row * S + params_->getFirstSector(j), blocks,
                                  unit)) {
            return;  // the reads of the row's pieces tell what failed
        }
        XorBuffer(sum, unit, bytes);
    }
    bufferedRow_ = row;
    bufferedBlocks_ = blocks;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t b = 0; b < blocks; ++b) {
        if (IsFilledWith(sum + static_cast<size_t>(b) * blockSize, blockSize, 0)) {
            continue;
        }
        if (!runs.empty() && runs.back().first + runs.back().second == b) {
            ++runs.back().second;
        } else {
            runs.emplace_back(b, 1);
        }
    }
    if (!runs.empty()) {
        Log(TLogLevel::WARNING, "parity does not hold in row %d (%d runs of blocks)", row,
            static_cast<int64_t>(runs.size()));
        failedRows_[row] = std::move(runs);
    }
}

bool TRAIDDisk::readFromCheckedRow(int64_t row, int32_t column, int64_t offs, uint32_t k,
                                   uint8_t* buffer) const {
    // Blocks past those checked (the last row of short members) are read
    // from the members, as without checks.
    if (bufferedRow_ != row || offs < 0 || offs + k > bufferedBlocks_) {
        return false;
    }
    const size_t bytes = static_cast<size_t>(bufferedBlocks_) * blockSize;
    std::memcpy(buffer,
                rowBuffer_.get() + bytes * static_cast<size_t>(column) +
                    static_cast<size_t>(offs) * blockSize,
                static_cast<size_t>(k) * blockSize);
    return true;
}

void TRAIDDisk::noteParityDoubts(int64_t row, int64_t offs, uint32_t k, uint64_t start) {
    const auto found = failedRows_.find(row);
    if (found == failedRows_.end()) {
        return;
    }
    for (const auto& [first, count] : found->second) {
        const int64_t from = std::max<int64_t>(first, offs);
        const int64_t to = std::min<int64_t>(int64_t(first) + count, offs + k);
        if (from < to) {
            noteReadDoubt(start + static_cast<uint64_t>(from - offs),
                          static_cast<uint64_t>(to - from), doubtReason(), parityDoubt());
        }
    }
}

bool TRAIDDisk::isDoubted(int32_t column) const {
    const int slot = params_->diskOrder(column) + 1;
    return std::find(doubtedMembers_.begin(), doubtedMembers_.end(), slot) != doubtedMembers_.end();
}

void TRAIDDisk::noteMemberDoubt(int32_t column, bool rebuilt, uint32_t k, uint64_t start) {
    if (doubtedMembers_.empty()) {
        return;
    }
    int32_t from = -1;
    if (!rebuilt) {
        from = isDoubted(column) ? column : -1;
    } else {
        for (int32_t j = 0; j < params_->diskCount() && from < 0; ++j) {
            from = j != column && isDoubted(j) ? j : -1;
        }
    }
    if (from >= 0) {
        noteReadDoubt(start, k, doubtReason(), memberDoubt(params_->diskOrder(from) + 1));
    }
}

TRAIDDisk* RAIDDiskBelow(TDisk* disk) {
    for (int depth = 0; disk != nullptr && depth < 16; ++depth) {
        if (auto* raid = dynamic_cast<TRAIDDisk*>(disk)) {
            return raid;
        }
        disk = disk->filteredDisk() != nullptr ? disk->filteredDisk() : disk->parentDisk();
    }
    return nullptr;
}

}  // namespace kv
