#include "disks/raidmembers.h"

#include <algorithm>

#include "disks/raiddisk.h"
#include "foundation/format.h"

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

}  // namespace kv
