#include "disks/raidmembers.h"

#include <algorithm>
#include <cstring>

#include "disks/raiddisk.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"

namespace kv {

std::string TRAIDMemberIssue::describe() const {
    switch (kind) {
        case Kind::sameDisk:
            return Format("member %d (%s) is the same disk as member %d", member, name, other);
        case Kind::emptyMember:
            return Format("member %d (%s) has no sectors", member, name);
        case Kind::firstSectorPastEnd:
            return Format("the first sector %d lies past the end of member %d (%s, %d sectors)",
                          firstSector, member, name, memberBlocks);
        case Kind::shortMember: {
            std::string text = Format(
                "member %d (%s) is shorter than the others: %d sectors of data against %d, so "
                "the set loses its last %d sectors",
                member, name, usableBlocks, longestUsable, cutBlocks);
            if (parity) {
                text += Format("; marking member %d missing rebuilds them from parity", member);
            }
            return text;
        }
    }
    return "";
}

std::vector<TRAIDMemberIssue> CheckRAIDMembers(const TRAIDDisk& disk) {
    std::vector<TRAIDMemberIssue> issues;
    const TRAIDParameters& params = disk.params();
    const int n = std::min(params.diskCount(), TRAIDDisk::kMaxMembers);
    for (int slot = 0; slot < n; ++slot) {
        const TDisk* member = disk.getMember(slot, false);
        if (member == nullptr) {
            continue;
        }
        TRAIDMemberIssue issue;
        issue.member = slot + 1;
        issue.name = member->getName();
        issue.memberBlocks = static_cast<int64_t>(
            std::min<uint64_t>(member->getBlockCount(), static_cast<uint64_t>(INT64_MAX)));
        for (int before = 0; before < slot; ++before) {
            if (disk.getMember(before, false) == member) {
                issue.other = before + 1;
                break;
            }
        }
        if (issue.other > 0) {
            issues.push_back(issue);
            continue;
        }
        if (issue.memberBlocks == 0) {
            issue.kind = TRAIDMemberIssue::Kind::emptyMember;
            issues.push_back(issue);
            continue;
        }
        // The member's first sector is that of the member index it plays.
        for (int i = 0; i < n; ++i) {
            if (params.diskOrder(i) == slot && params.getFirstSector(i) >= issue.memberBlocks) {
                issue.kind = TRAIDMemberIssue::Kind::firstSectorPastEnd;
                issue.firstSector = params.getFirstSector(i);
                issues.push_back(issue);
                break;
            }
        }
    }
    if (!issues.empty() || params.raidType() == TRAIDType::JBOD || !params.isValid()) {
        return issues;
    }
    // Striped sets end with their shortest member; what the others hold
    // past its end, up to the next shortest, is cut off.
    int shortest = -1;
    int64_t least = INT64_MAX;
    int64_t next = INT64_MAX;
    for (int i = 0; i < n; ++i) {
        const TDisk* member = disk.getMember(i, true);
        if (member == nullptr) {
            continue;
        }
        const int64_t usable =
            static_cast<int64_t>(std::min<uint64_t>(member->getBlockCount(), INT64_MAX)) -
            params.getFirstSector(i);
        if (usable < least) {
            next = least;
            least = usable;
            shortest = i;
        } else {
            next = std::min(next, usable);
        }
    }
    if (shortest >= 0 && next != INT64_MAX && least < next) {
        const TDisk* member = disk.getMember(shortest, true);
        TRAIDMemberIssue issue;
        issue.kind = TRAIDMemberIssue::Kind::shortMember;
        issue.member = params.diskOrder(shortest) + 1;
        issue.name = member->getName();
        issue.memberBlocks = static_cast<int64_t>(member->getBlockCount());
        issue.usableBlocks = least;
        issue.longestUsable = next;
        issue.cutBlocks = (next - least) * params.dataColumns();
        // Parity rebuilds one member, and only with all the others there.
        issue.parity = params.parityRotation() != TParityRotation::none && disk.allMembersPresent();
        issues.push_back(issue);
    }
    return issues;
}

namespace {

constexpr char kDoesNotBelong[] =
    "a member may be stale, from another set or given twice; mark it missing to rebuild it from "
    "the others";

// Blocks read of each member at a sampled row.
constexpr uint32_t kSampleBlocks = 8;

}  // namespace

std::vector<std::string> TRAIDParityCheck::warnings() const {
    std::vector<std::string> texts;
    if (parityFails()) {
        texts.push_back(Format("parity does not hold on %d of %d rows sampled: %s", failed, sampled,
                               std::string(kDoesNotBelong)));
    }
    if (equalMember != 0) {
        texts.push_back(Format(
            "members %d (%s) and %d (%s) hold the same bytes on every row "
            "sampled: %s",
            equalOther, equalOtherName, equalMember, equalName, std::string(kDoesNotBelong)));
    }
    return texts;
}

TRAIDParityCheck CheckRAIDParity(TRAIDDisk& disk, int rows) {
    TRAIDParityCheck check;
    const TRAIDParameters& params = disk.params();
    const int n = params.diskCount();
    const int64_t span = disk.perMemberBlockCount();
    if (params.raidType() != TRAIDType::RAID5 || params.parityRotation() == TParityRotation::none ||
        !params.isValid() || !disk.allMembersPresent() || disk.validationFlags() != 0 ||
        span < kSampleBlocks || rows < 1) {
        return check;
    }
    const uint32_t bs = disk.getBlockSize();
    const size_t bytes = static_cast<size_t>(kSampleBlocks) * bs;
    std::vector<std::vector<uint8_t>> units(static_cast<size_t>(n), std::vector<uint8_t>(bytes));
    std::vector<uint8_t> sum(bytes);
    // Pairs of members still equal on every row read, and whether they
    // held anything but zeros there.
    std::vector<uint8_t> equal(static_cast<size_t>(n * n), 1);
    std::vector<uint8_t> nonZero(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        disk.getMember(i, true)->open(false);
    }
    // The rows: the first ones one after another (where a file system keeps
    // its own structures and first files, read without seeking), then rows
    // spread evenly from there to the members' last blocks.
    std::vector<int64_t> positions;
    const int64_t last = span - kSampleBlocks;
    for (int64_t k = 0; k < rows && k * kSampleBlocks <= last; ++k) {
        positions.push_back(k * kSampleBlocks);
    }
    const int64_t from = positions.back() + kSampleBlocks;
    for (int64_t k = 0; k < rows && from <= last; ++k) {
        const int64_t at = from + (last - from) * k / std::max(rows - 1, 1);
        if (at > positions.back()) {
            positions.push_back(at);
        }
    }
    for (const int64_t at : positions) {
        bool read = true;
        bool data = false;
        for (int i = 0; i < n && read; ++i) {
            uint8_t* unit = units[static_cast<size_t>(i)].data();
            read = disk.getMember(i, true)->readBlocks(
                kSampleBlocks, unit, static_cast<uint64_t>(params.getFirstSector(i) + at));
            const bool zero = IsFilledWith(unit, bytes, 0);
            data = data || !zero;
            nonZero[static_cast<size_t>(i)] |= zero ? 0 : 1;
        }
        if (!read || !data) {
            continue;  // an unreadable row tells nothing; an empty one holds
        }
        ++check.sampled;
        std::fill(sum.begin(), sum.end(), 0);
        for (int i = 0; i < n; ++i) {
            XorBuffer(sum.data(), units[static_cast<size_t>(i)].data(), bytes);
            for (int j = 0; j < i; ++j) {
                if (std::memcmp(units[static_cast<size_t>(i)].data(),
                                units[static_cast<size_t>(j)].data(), bytes) != 0) {
                    equal[static_cast<size_t>(i * n + j)] = 0;
                }
            }
        }
        check.failed += IsFilledWith(sum.data(), bytes, 0) ? 0 : 1;
    }
    for (int i = 0; i < n; ++i) {
        disk.getMember(i, true)->close();
    }
    for (int i = 0; i < n && check.equalMember == 0 && check.sampled > 0; ++i) {
        for (int j = 0; j < i; ++j) {
            if (equal[static_cast<size_t>(i * n + j)] != 0 &&
                nonZero[static_cast<size_t>(i)] != 0) {
                check.equalMember = params.diskOrder(i) + 1;
                check.equalOther = params.diskOrder(j) + 1;
                check.equalName = disk.getMember(i, true)->getName();
                check.equalOtherName = disk.getMember(j, true)->getName();
                if (check.equalOther > check.equalMember) {
                    std::swap(check.equalMember, check.equalOther);
                    std::swap(check.equalName, check.equalOtherName);
                }
                break;
            }
        }
    }
    return check;
}

}  // namespace kv
