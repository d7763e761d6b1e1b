// What is wrong with the members of a RAID set as they were given: the same
// disk in two slots, a member of no length or whose data area starts past
// its end (errors: the set cannot be read as given), and a member shorter
// than the others, which cuts the set (a warning: the set reads, shorter).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class TRAIDDisk;

struct TRAIDMemberIssue {
    enum class Kind { sameDisk, emptyMember, firstSectorPastEnd, shortMember };
    Kind kind = Kind::sameDisk;
    int member = 0;    // slot number from 1
    int other = 0;     // sameDisk: the earlier slot holding the disk
    std::string name;  // the member's disk name
    int64_t firstSector = 0;
    int64_t memberBlocks = 0;
    // shortMember: the usable blocks of this member and of the longest
    // member, and the logical blocks of the set past the cut.
    int64_t usableBlocks = 0;
    int64_t longestUsable = 0;
    int64_t cutBlocks = 0;
    bool parity = false;  // shortMember: the set can rebuild the member

    bool isError() const { return kind != Kind::shortMember; }
    // One English sentence naming the member.
    std::string describe() const;
};

// Errors first, in slot order; then at most one short member (the
// shortest, when the others are longer).
std::vector<TRAIDMemberIssue> CheckRAIDMembers(const TRAIDDisk& disk);

}  // namespace kv
