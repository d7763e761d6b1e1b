// What is wrong with the members of a RAID set as they were given: the same
// disk in two slots, a member of no length or whose data area starts past
// its end (errors: the set cannot be read as given), and a member shorter
// than the others, which cuts the set (a warning: the set reads, shorter).
// Read from the members themselves: a member whose md superblock names
// another array or another device than the one it is given as, and two
// members holding the same bytes (warnings: the set reads, but a member may
// hold another set's data).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv {

class TRAIDDisk;
class TRAIDParameters;

struct TRAIDMemberIssue {
    enum class Kind {
        sameDisk,
        emptyMember,
        firstSectorPastEnd,
        shortMember,
        otherArray,      // its md superblock names another array than most members'
        otherRole,       // its md superblock names another device than it plays
        sameBytes,       // it holds the same bytes as member `other`
        staleMember,     // its md event count lies below the other members'
        impossibleRole,  // its md superblock names a device no array can have
    };
    Kind kind = Kind::sameDisk;
    int member = 0;  // slot number from 1
    // sameDisk: the earlier slot holding the disk; otherArray: the first
    // member of the array most members belong to; sameBytes: the earlier of
    // the two members.
    int other = 0;
    std::string name;       // the member's disk name
    std::string otherName;  // sameBytes: the other member's disk name
    int64_t firstSector = 0;
    int64_t memberBlocks = 0;
    // shortMember: the usable blocks of this member and of the longest
    // member, and the logical blocks of the set past the cut.
    int64_t usableBlocks = 0;
    int64_t longestUsable = 0;
    int64_t cutBlocks = 0;
    bool parity = false;  // shortMember, sameBytes: the set can rebuild the member
    // otherArray: the member's array and the one most members belong to
    // (as mdadm prints them); otherRole: the device number from 1 the
    // superblock gives (0 for a spare, -1 for a faulty device), the one the
    // member plays and the order that makes it play it.
    std::string array;
    std::string expectedArray;
    int recordedDevice = 0;
    int playedDevice = 0;
    std::string order;
    // staleMember: the member's md event count and the highest of the others.
    uint64_t events = 0;
    uint64_t currentEvents = 0;
    // otherArray, staleMember: every other member carries a superblock of
    // the set's array, current, in its place, so the set can do without it.
    bool onlyDoubt = false;
    // The set is read without the member, rebuilt from the others' parity.
    bool leftOut = false;

    bool isError() const {
        return kind == Kind::sameDisk || kind == Kind::emptyMember ||
               kind == Kind::firstSectorPastEnd;
    }
    // The members (slot numbers from 1) whose data may be another set's.
    std::vector<int> doubtedMembers() const;
    // One English sentence naming the member.
    std::string describe() const;
};

// Errors first, in slot order; then at most one short member (the
// shortest, when the others are longer).
std::vector<TRAIDMemberIssue> CheckRAIDMembers(const TRAIDDisk& disk);

// What the members' own bytes tell (the members are opened for reading):
// their md superblocks, for RAID 0, RAID 5 and JBOD, and pairs of members
// equal at every place sampled that holds data, the places CheckRAIDParity
// samples. An empty result when nothing is wrong.
std::vector<TRAIDMemberIssue> CheckRAIDMemberContents(TRAIDDisk& disk, int rows = 256);

// The member (slot number from 1) a RAID 5 set with every member present
// reads better without, as md would assemble it: the only member the
// issues doubt, stale or of another array, with every other member current.
// Its issue is marked left out. 0 when there is none.
int ChooseMemberToLeaveOut(const TRAIDDisk& disk, std::vector<TRAIDMemberIssue>& issues);

// Where md reads the set's data on its members, as md assembles it: the
// sector every member present names in its md superblock (0 for 0.90 and
// 1.0, the data offset for 1.1 and 1.2), when every one carries a
// superblock of the same array and they agree; nothing otherwise. The
// members are opened for reading.
std::optional<int64_t> MdDataStart(TRAIDDisk& disk);

// The device number from 0 that member index `index` of the layout plays
// in md's terms: md's right-symmetric RAID 5 is read as forwarddyn with the
// members shifted by one, its other layouts member for member.
int MdRoleOfMemberIndex(const TRAIDParameters& params, int index);

// Whether the members of a parity set belong together: at rows spread over
// the members the XOR of every member's bytes is zero, whatever the layout
// (the rotation, order and stripe size do not enter it, only the first
// sectors). A stale member, one from another set or one given twice breaks
// it; so does a member given at another first sector.
struct TRAIDParityCheck {
    int64_t sampled = 0;  // rows sampled that hold data
    int64_t failed = 0;   // of those, rows whose XOR is not zero
    // The members whose md event count lies below the others', told as the
    // likely cause ("member 2 (m2.img) missed writes (...)").
    std::vector<std::string> staleMembers;

    // Rows that may fail before the members are suspect: a row or two may
    // hold a write that did not reach every member.
    static constexpr int64_t kTolerated = 2;
    bool parityFails() const { return failed > kTolerated; }
    // The English sentences to tell the user; none when all is well.
    std::vector<std::string> warnings() const;
};

// Samples a RAID 5 set whose members are all present (the members are
// opened for reading): its first rows, then as many spread over the rest of
// the members; an empty result for other sets.
TRAIDParityCheck CheckRAIDParity(TRAIDDisk& disk, int rows = 256);

}  // namespace kv
