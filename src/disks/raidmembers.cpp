/*
 * Finds members that do not fit the set they are in, in three stages of rising cost.
 * CheckRAIDMembers looks at pointers, sizes and first sectors without reading a block;
 * CheckRAIDMemberContents reads md superblocks and sampled rows; CheckRAIDParity XORs sampled rows
 * across the members. Findings travel as TRAIDMemberIssue records, which describe() turns into
 * text and doubtedMembers() into slot numbers. Both content checks read through a TRowSampler,
 * whose lifetime keeps the members open, so it has to exist before the superblocks are read. Loops
 * run either over slots or over member indexes with the order applied; reports name slots counted
 * from 1.
 */
#include "disks/raidmembers.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "disks/mdsuperblock.h"
#include "disks/raiddisk.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"

namespace kv {

namespace {

// Follows the text of an otherArray or staleMember issue once leftOut is set, the two kinds that
// can get onlyDoubt and so be left out.
constexpr char kLeftOut[] =
    ": the set is read without it, its part rebuilt from the other members' parity";

}  // namespace

// Each kind reads just the fields its check filled in, so a new kind needs its own case here and
// its fields set where it is found. A kind without a case gives an empty text.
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
        case Kind::otherArray:
            return Format(
                       "member %d (%s) belongs to another md array than member %d: its superblock "
                       "names array %s, not %s",
                       member, name, other, array, expectedArray) +
                   (leftOut ? kLeftOut : "");
        case Kind::staleMember:
            return Format("member %d (%s) missed writes (md event count %d, the others %d)", member,
                          name, events, currentEvents) +
                   (leftOut ? kLeftOut : "");
        case Kind::impossibleRole:
            return Format("member %d (%s): its md superblock names an impossible role", member,
                          name);
        case Kind::otherRole: {
            // recordedDevice carries three meanings: above 0 it is a device number counted from 1,
            // 0 stands for a spare and a negative value for a faulty device. checkMdSuperblocks
            // encodes it that way.
            const std::string recorded =
                recordedDevice > 0    ? Format("is device %d of its md array", recordedDevice)
                : recordedDevice == 0 ? std::string("is a spare of its md array, holding no data")
                                      : std::string("is marked faulty in its md array");
            return Format("member %d (%s) %s, but the order %s reads it as device %d", member, name,
                          recorded, order, playedDevice);
        }
        case Kind::sameBytes: {
            std::string text = Format(
                "members %d (%s) and %d (%s) hold the same bytes on every row sampled: one may "
                "be a copy of the other",
                other, otherName, member, name);
            if (parity) {
                text += "; mark it missing to rebuild it from the others";
            }
            return text;
        }
    }
    return "";
}

// Gives slot numbers from 1, the form TRAIDDisk::setDoubtedMembers takes. Issues about size or a
// disk given twice put no data in doubt and return an empty list.
std::vector<int> TRAIDMemberIssue::doubtedMembers() const {
    switch (kind) {
        case Kind::otherArray:
        case Kind::otherRole:
        case Kind::staleMember:
        case Kind::impossibleRole:
            // A member left out is no longer read, so nothing that comes back can stem from it and
            // it needs no doubt.
            return leftOut ? std::vector<int>() : std::vector<int>{member};
        case Kind::sameBytes:
            // Equal bytes do not tell which of the two is the copy, so both are doubted.
            return {other, member};
        default:
            return {};
    }
}

// Works in two passes. The first goes slot by slot and reports a member at most once, the first
// problem found winning; the second compares the usable lengths of a striped set and runs only
// when the first found nothing.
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
        // Clamped before the cast, so that a huge block count cannot turn negative and pass for a
        // member shorter than its first sector.
        issue.memberBlocks = static_cast<int64_t>(
            std::min<uint64_t>(member->getBlockCount(), static_cast<uint64_t>(INT64_MAX)));
        // Compares disk pointers, so it finds one disk object set in two slots, not two disks of
        // equal content. With the same disk in slots 1, 2 and 3, both 2 and 3 name member 1.
        for (int before = 0; before < slot; ++before) {
            if (disk.getMember(before, false) == member) {
                issue.other = before + 1;
                break;
            }
        }
        if (issue.other > 0) {
            // The kind is not assigned on this path, so the issue goes out with the default kind
            // of TRAIDMemberIssue; changing that default changes this report.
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
            // Searches the order backwards, as first sectors belong to member indexes and not to
            // slots. With the order 2-1-3, slot 0 is played by index 1, so getFirstSector(1)
            // applies. A first sector equal to the block count already leaves no usable block.
            if (params.diskOrder(i) == slot && params.getFirstSector(i) >= issue.memberBlocks) {
                issue.kind = TRAIDMemberIssue::Kind::firstSectorPastEnd;
                issue.firstSector = params.getFirstSector(i);
                issues.push_back(issue);
                break;
            }
        }
    }
    // A concatenated set uses each member to its own end, so a short one cuts nothing off there.
    // With issues from the first pass the lengths below could be zero or negative, or count one
    // disk twice.
    if (!issues.empty() || params.raidType() == TRAIDType::JBOD || !params.isValid()) {
        return issues;
    }
    // Striped sets end with their shortest member; what the others hold
    // past its end, up to the next shortest, is cut off.
    int shortest = -1;
    // Keeps the two smallest usable lengths in one pass. For 100, 80, 100 the first sets least to
    // 100, the second moves that to next and sets least to 80, and the third leaves next at 100.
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
    // While next is still INT64_MAX, fewer than two members are present and there is nothing to
    // compare. Two members tied for shortest give least == next and no issue, since doing without
    // one of them would not lengthen the set.
    if (shortest >= 0 && next != INT64_MAX && least < next) {
        const TDisk* member = disk.getMember(shortest, true);
        TRAIDMemberIssue issue;
        issue.kind = TRAIDMemberIssue::Kind::shortMember;
        issue.member = params.diskOrder(shortest) + 1;
        issue.name = member->getName();
        issue.memberBlocks = static_cast<int64_t>(member->getBlockCount());
        issue.usableBlocks = least;
        issue.longestUsable = next;
        // The loss per member counts once for each data column: usable lengths of 80, 100 and 100
        // with two data columns lose (100 - 80) x 2 = 40 sectors.
        issue.cutBlocks = (next - least) * params.dataColumns();
        // Parity rebuilds one member, and only with all the others there.
        issue.parity = params.parityRotation() != TParityRotation::none && disk.allMembersPresent();
        issues.push_back(issue);
    }
    return issues;
}

namespace {

// The cause given for failed parity when no superblock shows a stale member; otherwise the stale
// members are named and kMarkMissing follows them.
constexpr char kDoesNotBelong[] =
    "a member may be stale, from another set or given twice; mark it missing to rebuild it from "
    "the others";
constexpr char kMarkMissing[] = "mark it missing to rebuild it from the others";

// Blocks read of each member at a sampled row.
constexpr uint32_t kSampleBlocks = 8;

// Reads the same blocks, counted from each member's first sector, of every
// member present, opened for reading for the sampler's life; rows are
// placed as CheckRAIDParity describes.
class TRowSampler {
public:
    // Opens every member present even when no position results, so checkMdSuperblocks can read
    // them on a tiny set too. A missing member keeps its place with a null pointer and an empty
    // unit, so indexes stay equal to member indexes.
    TRowSampler(TRAIDDisk& disk, int rows) : disk_(disk) {
        const TRAIDParameters& params = disk.params();
        const int n = std::min(params.diskCount(), TRAIDDisk::kMaxMembers);
        const size_t bytes = static_cast<size_t>(kSampleBlocks) * disk.getBlockSize();
        for (int i = 0; i < n; ++i) {
            TDisk* member = disk.getMember(i, true);
            members_.push_back(member);
            units_.emplace_back(member != nullptr ? bytes : 0);
            if (member != nullptr) {
                member->open(false);
            }
        }
        const int64_t span = disk.perMemberBlockCount();
        if (span < kSampleBlocks || rows < 1) {
            return;
        }
        // The first rows one after another (where a file system keeps its
        // own structures and first files, read without seeking), then rows
        // spread evenly from there to the members' last blocks.
        const int64_t last = span - kSampleBlocks;
        // With a span of 1000 blocks and 4 rows, last is 992: this loop gives 0, 8, 16, 24, and
        // the next one starts from 32 and gives 32, 352, 672, 992. Up to twice the rows asked for
        // are sampled.
        for (int64_t k = 0; k < rows && k * kSampleBlocks <= last; ++k) {
            positions_.push_back(k * kSampleBlocks);
        }
        // back() is valid here: rows is at least 1 and last at least 0, so position 0 has been
        // added.
        const int64_t from = positions_.back() + kSampleBlocks;
        for (int64_t k = 0; k < rows && from <= last; ++k) {
            // Dividing by rows - 1 puts the final row exactly on last; the max keeps a single row
            // from dividing by zero.
            const int64_t at = from + (last - from) * k / std::max(rows - 1, 1);
            // Rounding can repeat a position when little room is left: from 24, last 25 and 3 rows
            // give 24, 24, 25, and the second 24 is dropped. This keeps the positions strictly
            // ascending.
            if (at > positions_.back()) {
                positions_.push_back(at);
            }
        }
    }
    ~TRowSampler() {
        for (TDisk* member : members_) {
            if (member != nullptr) {
                member->close();
            }
        }
    }
    // A copy would close the same members a second time from its destructor.
    TRowSampler(const TRowSampler&) = delete;
    TRowSampler& operator=(const TRowSampler&) = delete;

    const std::vector<int64_t>& positions() const { return positions_; }
    int count() const { return static_cast<int>(members_.size()); }
    bool present(int i) const { return members_[static_cast<size_t>(i)] != nullptr; }
    // Holds the bytes of the latest read(), which the next one overwrites; empty for a missing
    // member.
    const std::vector<uint8_t>& unit(int i) const { return units_[static_cast<size_t>(i)]; }

    // Reads the row at a position of every member present; false when a
    // read failed (the row tells nothing).
    bool read(int64_t at) {
        bool ok = true;
        // Stops at the first failure, after which the units mix blocks of this row and of the one
        // before. Callers have to skip the row and not compare them.
        for (size_t i = 0; i < members_.size() && ok; ++i) {
            if (members_[i] != nullptr) {
                ok = members_[i]->readBlocks(
                    kSampleBlocks, units_[i].data(),
                    static_cast<uint64_t>(disk_.params().getFirstSector(static_cast<int>(i)) + at));
            }
        }
        return ok;
    }

private:
    TRAIDDisk& disk_;
    std::vector<TDisk*> members_;  // by member number, order applied
    std::vector<std::vector<uint8_t>> units_;
    std::vector<int64_t> positions_;
};

// The superblock of every member present (members open).
void checkMdSuperblocks(const TRAIDDisk& disk, std::vector<TRAIDMemberIssue>& issues) {
    // Settles first which array the set is, then the event count current in it, and last measures
    // each member against both. Members without a superblock are passed over; when none has one,
    // nothing is reported.
    const TRAIDParameters& params = disk.params();
    const int n = std::min(params.diskCount(), TRAIDDisk::kMaxMembers);
    std::vector<std::optional<TMdSuperblock>> found(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (TDisk* member = disk.getMember(i, true); member != nullptr) {
            found[static_cast<size_t>(i)] = ReadMdSuperblock(*member);
        }
    }
    // The set's array is the one most members name; on a tie the one of
    // the lowest member number.
    int reference = -1;
    int referenceVotes = 0;
    int referenceSlot = 0;
    // Counts, for each superblock, how many members name the same array. With arrays A, B, B, A in
    // slot order both get two votes, and A wins because its lowest slot is 0 against 1.
    for (int i = 0; i < n; ++i) {
        const auto& sb = found[static_cast<size_t>(i)];
        if (!sb) {
            continue;
        }
        int votes = 0;
        int firstSlot = INT32_MAX;
        for (int j = 0; j < n; ++j) {
            const auto& other = found[static_cast<size_t>(j)];
            if (other && other->arrayUUID == sb->arrayUUID) {
                ++votes;
                // Ties are settled by slot and not by member index, so the choice stays the same
                // whichever order the set is read in.
                firstSlot = std::min(firstSlot, params.diskOrder(j));
            }
        }
        if (votes > referenceVotes || (votes == referenceVotes && firstSlot < referenceSlot)) {
            reference = i;
            referenceVotes = votes;
            referenceSlot = firstSlot;
        }
    }
    if (reference < 0) {
        return;
    }
    const TMdSuperblock& set = *found[static_cast<size_t>(reference)];
    // The array's own count: the highest any member of it carries.
    uint64_t current = 0;
    for (const auto& sb : found) {
        // Event counts of different arrays cannot be compared, so a member of another array must
        // not raise the count the others are held to.
        if (sb && sb->arrayUUID == set.arrayUUID) {
            current = std::max(current, sb->events);
        }
    }
    std::vector<TRAIDMemberIssue> mdIssues;
    int withSuperblock = 0;
    for (int i = 0; i < n; ++i) {
        const auto& sb = found[static_cast<size_t>(i)];
        if (!sb) {
            continue;
        }
        ++withSuperblock;
        TRAIDMemberIssue issue;
        issue.member = params.diskOrder(i) + 1;
        issue.name = disk.getMember(i, true)->getName();
        // Only the first mismatch is reported, and the sequence matters: role and event count mean
        // something only within the same array. A member with both a wrong role and an old event
        // count comes out as otherRole.
        if (sb->arrayUUID != set.arrayUUID) {
            issue.kind = TRAIDMemberIssue::Kind::otherArray;
            issue.other = referenceSlot + 1;
            issue.array = sb->uuidText();
            issue.expectedArray = set.uuidText();
        } else if (sb->role == TMdSuperblock::kImpossible) {
            issue.kind = TRAIDMemberIssue::Kind::impossibleRole;
        } else if (sb->role != MdRoleOfMemberIndex(params, i)) {
            issue.kind = TRAIDMemberIssue::Kind::otherRole;
            // Roles count from 0 and the text from 1: role 2 becomes device 3, a spare 0, and the
            // remaining negative roles -1.
            issue.recordedDevice = sb->role >= 0                       ? sb->role + 1
                                   : sb->role == TMdSuperblock::kSpare ? 0
                                                                       : -1;
            issue.playedDevice = MdRoleOfMemberIndex(params, i) + 1;
            issue.order = params.getDiskOrderStr();
        } else if (sb->events < current) {
            issue.kind = TRAIDMemberIssue::Kind::staleMember;
            issue.events = sb->events;
            issue.currentEvents = current;
        } else {
            continue;
        }
        mdIssues.push_back(issue);
    }
    // A member the set can do without: the only one in doubt, every other
    // member carrying a current superblock of the array.
    const bool allCarry = withSuperblock == n && disk.allMembersPresent();
    if (mdIssues.size() == 1 && allCarry &&
        (mdIssues[0].kind == TRAIDMemberIssue::Kind::otherArray ||
         mdIssues[0].kind == TRAIDMemberIssue::Kind::staleMember)) {
        mdIssues[0].onlyDoubt = true;
    }
    // The loop above went by member index; the reports are listed by slot. Issues already in the
    // caller's list keep their places in front.
    std::sort(
        mdIssues.begin(), mdIssues.end(),
        [](const TRAIDMemberIssue& a, const TRAIDMemberIssue& b) { return a.member < b.member; });
    issues.insert(issues.end(), mdIssues.begin(), mdIssues.end());
}

// Pairs of members equal on every row sampled that holds data.
void checkSameBytes(TRAIDDisk& disk, TRowSampler& sampler, std::vector<TRAIDMemberIssue>& issues) {
    const int n = sampler.count();
    // An n x n table of which only the entries i * n + j with j < i are used. Each pair starts as
    // equal and loses that at the first row that differs.
    std::vector<uint8_t> equal(static_cast<size_t>(n * n), 1);
    std::vector<uint8_t> nonZero(static_cast<size_t>(n), 0);
    for (const int64_t at : sampler.positions()) {
        if (!sampler.read(at)) {
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (!sampler.present(i)) {
                continue;
            }
            const std::vector<uint8_t>& unit = sampler.unit(i);
            // Remembers whether the member showed any data at all. Blank members equal each other
            // on every row without being copies.
            nonZero[static_cast<size_t>(i)] |= IsFilledWith(unit.data(), unit.size(), 0) ? 0 : 1;
            for (int j = 0; j < i; ++j) {
                if (sampler.present(j) && unit != sampler.unit(j)) {
                    equal[static_cast<size_t>(i * n + j)] = 0;
                }
            }
        }
    }
    const TRAIDParameters& params = disk.params();
    std::vector<TRAIDMemberIssue> pairs;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            // Testing nonZero for i alone is enough, since j held the same bytes on every row
            // compared. When no row could be read, nonZero stays 0 and no pair is reported.
            if (!sampler.present(i) || !sampler.present(j) ||
                equal[static_cast<size_t>(i * n + j)] == 0 ||
                nonZero[static_cast<size_t>(i)] == 0) {
                continue;
            }
            TRAIDMemberIssue issue;
            issue.kind = TRAIDMemberIssue::Kind::sameBytes;
            int later = i;
            int earlier = j;
            // Index order is not slot order. With the order 3-1-2, index 0 plays slot 2 and index
            // 1 slot 0, so the pair is swapped and reads as member 3 against member 1.
            if (params.diskOrder(later) < params.diskOrder(earlier)) {
                std::swap(later, earlier);
            }
            issue.member = params.diskOrder(later) + 1;
            issue.other = params.diskOrder(earlier) + 1;
            issue.name = disk.getMember(later, true)->getName();
            issue.otherName = disk.getMember(earlier, true)->getName();
            issue.parity = params.parityRotation() != TParityRotation::none;
            pairs.push_back(issue);
            // With three equal members at indexes 0, 1 and 2 this gives the pairs 1-0 and 2-0 and
            // leaves out 2-1, which follows from them.
            break;  // one pair names each member after the first
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const TRAIDMemberIssue& a, const TRAIDMemberIssue& b) {
        return a.member < b.member;
    });
    issues.insert(issues.end(), pairs.begin(), pairs.end());
}

}  // namespace

std::vector<TRAIDMemberIssue> CheckRAIDMemberContents(TRAIDDisk& disk, int rows) {
    std::vector<TRAIDMemberIssue> issues;
    const TRAIDParameters& params = disk.params();
    if (!params.isValid() || disk.validationFlags() != 0) {
        return issues;
    }
    // Has to come before checkMdSuperblocks, which expects open members: the constructor opens
    // them, and the destructor closes them on return.
    TRowSampler sampler(disk, rows);
    checkMdSuperblocks(disk, issues);
    checkSameBytes(disk, sampler, issues);
    return issues;
}

// Returns the slot, from 1, of the one member the set can be read without, or 0. It only marks the
// issue, which changes describe() and empties doubtedMembers(); taking the member out of the disk
// is up to the caller. The list must hold every issue found, because a second one of any kind
// rules the choice out.
int ChooseMemberToLeaveOut(const TRAIDDisk& disk, std::vector<TRAIDMemberIssue>& issues) {
    const TRAIDParameters& params = disk.params();
    if (params.raidType() != TRAIDType::RAID5 || params.parityRotation() == TParityRotation::none ||
        params.diskCount() < 3 || !disk.allMembersPresent() || issues.size() != 1 ||
        !issues[0].onlyDoubt) {
        return 0;
    }
    issues[0].leftOut = true;
    return issues[0].member;
}

// Gives the first sector at which the data of an md array starts, when all members present agree
// on it. Missing members are skipped, but one present member that cannot be opened, has no
// superblock or differs in array or offset ends the search without an answer. Each member is
// opened and closed here, so no sampler is needed.
std::optional<int64_t> MdDataStart(TRAIDDisk& disk) {
    const int n = std::min(disk.params().diskCount(), TRAIDDisk::kMaxMembers);
    std::optional<TMdSuperblock> first;
    for (int i = 0; i < n; ++i) {
        TDisk* member = disk.getMember(i, false);
        if (member == nullptr) {
            continue;
        }
        std::optional<TMdSuperblock> sb;
        if (member->open(false)) {
            // md records the data offset in 512-byte sectors, so it equals a block number only on
            // members with blocks of that size.
            if (member->getBlockSize() == 512) {
                sb = ReadMdSuperblock(*member);
            }
            member->close();
        }
        if (!sb ||
            (first && (sb->arrayUUID != first->arrayUUID || sb->dataOffset != first->dataOffset))) {
            return std::nullopt;
        }
        first = sb;
    }
    // Also covers a set with no member present, and keeps the result within the range allowed for
    // a first sector.
    if (!first || first->dataOffset > uint64_t{TRAIDParameters::kMaxFirstSector}) {
        return std::nullopt;
    }
    return static_cast<int64_t>(first->dataOffset);
}

// Translates a member index into the role md records for it. With four members under forwarddyn,
// indexes 0, 1, 2, 3 give roles 1, 2, 3, 0; in other layouts the two are equal. The test n > 0
// guards the remainder.
int MdRoleOfMemberIndex(const TRAIDParameters& params, int index) {
    const int n = params.diskCount();
    if (params.raidType() == TRAIDType::RAID5 &&
        params.parityRotation() == TParityRotation::forwarddyn && n > 0) {
        // Right-symmetric: md's device k holds what forwarddyn reads as
        // member k - 1.
        return (index + 1) % n;
    }
    return index;
}

// Gives one text at most. Stale members are joined by "; " and followed by the advice to mark the
// member missing; without any, the general cause stands in their place.
std::vector<std::string> TRAIDParityCheck::warnings() const {
    std::vector<std::string> texts;
    if (parityFails()) {
        std::string cause;
        for (const std::string& stale : staleMembers) {
            cause += (cause.empty() ? "" : "; ") + stale;
        }
        texts.push_back(
            Format("parity does not hold on %d of %d rows sampled: %s", failed, sampled,
                   cause.empty() ? std::string(kDoesNotBelong) : cause + "; " + kMarkMissing));
    }
    return texts;
}

// XORs the same blocks of all members, which gives zeros wherever the parity unit lies: data bytes
// 0x5A and 0x0F have parity 0x55, and the three together give 0. For the same reason a wrong order
// or rotation does not show here while the first sectors are equal. A set without checkable parity
// returns the check untouched, with nothing sampled.
TRAIDParityCheck CheckRAIDParity(TRAIDDisk& disk, int rows) {
    TRAIDParityCheck check;
    const TRAIDParameters& params = disk.params();
    if (params.raidType() != TRAIDType::RAID5 || params.parityRotation() == TParityRotation::none ||
        !params.isValid() || !disk.allMembersPresent() || disk.validationFlags() != 0) {
        return check;
    }
    TRowSampler sampler(disk, rows);
    const int n = sampler.count();
    // As large as one unit. XorBuffer runs over this size for each member, which relies on the
    // test above that all are present: the unit of a missing member is empty.
    std::vector<uint8_t> sum(static_cast<size_t>(kSampleBlocks) * disk.getBlockSize());
    for (const int64_t at : sampler.positions()) {
        bool data = false;
        if (!sampler.read(at)) {
            continue;  // an unreadable row tells nothing
        }
        std::fill(sum.begin(), sum.end(), 0);
        for (int i = 0; i < n; ++i) {
            const std::vector<uint8_t>& unit = sampler.unit(i);
            data = data || !IsFilledWith(unit.data(), unit.size(), 0);
            XorBuffer(sum.data(), unit.data(), sum.size());
        }
        if (!data) {
            continue;  // an empty row holds
        }
        // Only rows holding data count, so a mostly blank set does not water down the share of
        // failures.
        ++check.sampled;
        check.failed += IsFilledWith(sum.data(), sum.size(), 0) ? 0 : 1;
    }
    // Superblocks are looked at only to explain a failure, while the sampler still holds the
    // members open. Of what they show, only stale members are kept, as finished texts for
    // warnings().
    if (check.parityFails()) {
        std::vector<TRAIDMemberIssue> issues;
        checkMdSuperblocks(disk, issues);
        for (const TRAIDMemberIssue& issue : issues) {
            if (issue.kind == TRAIDMemberIssue::Kind::staleMember) {
                check.staleMembers.push_back(issue.describe());
            }
        }
    }
    return check;
}

}  // namespace kv
