// RAID sets on kvrecover's command line: a RAID disk assembled from member
// image files, recovered like an image, and the layout probe of the RAID
// window with its ranked list printed.
//
//   --raid-member PATH      a member image, in member order (repeat; 2 to 14)
//   --raid-missing N        member N (from 1) is left out (rebuilt from
//                           parity on RAID5, zeros on RAID0)
//   --raid-preset ID        the layout defaults of a preset of the presets
//                           file (type, first sector, stripe, rotation,
//                           order, and the probe's candidate lists)
//   --raid-type T           RAID0, RAID5 or JBOD
//   --raid-stripe N         sectors per stripe unit
//   --raid-rotation NAME    none, forward, backward, forwarddyn,
//                           backwarddyn, forwarddelay, backwarddelay
//   --raid-first-sector N   first sector of the data on every member
//   --raid-order TEXT       member order, such as 2-3-1
//   --raid-probe            probe the layout with the preset's candidate
//                           lists (the generic preset of the type without
//                           one), print the ranked list and read the set
//                           with the best layout
//   --raid-probe-top N      ranked lines printed (20 by default, 0: all)
//   --raid-presets FILE     the presets file to read (the program's own
//                           "raidproducts.ini" by default)
//
// A probe prints one line per combination, best first:
//
//   kvrecover: probe rank=R order=O first_sector=F stripe=S rotation=NAME score=X
//
// and every assembled set one line with the layout it is read with:
//
//   kvrecover: raid type=T members=N order=O first_sector=F stripe=S rotation=NAME blocks=B
//
// A RAID 5 set with every member is checked before it is read: where its
// parity does not hold on rows sampled over the members, or two members hold
// the same bytes, a line "kvrecover: warning: ..." says so (the set is read).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "disks/disks.h"

namespace kvrecover {

struct TRaidOptions {
    std::vector<std::string> members;
    int missing = 0;  // 1-based; 0 for none
    std::string preset;
    std::string type;
    std::string stripe;
    std::string rotation;
    std::string firstSector;
    std::string order;
    bool probe = false;
    int probeTop = 20;
    std::string presetsFile;

    bool given() const { return !members.empty(); }
};

// Takes argv[i] (and its value, advancing i) when it is a RAID option:
// true when it was one; problem is set when its value is unusable.
bool parseRaidOption(int argc, char** argv, int& i, TRaidOptions& options, std::string& problem);

// Whether the RAID values given can be used (a type, rotation, stripe,
// first sector, member order and member left out that the set can take, a
// presets file that exists); false with the problem, naming the option and
// the values it accepts, when one cannot.
bool checkRaidOptions(const TRaidOptions& options, std::string& problem);

// The RAID disk the options describe, owning its members; nullptr (with the
// reason printed) when a member cannot be opened or the layout is not usable.
std::unique_ptr<kv::TDisk> assembleRaid(const TRaidOptions& options);

// Probes the layout of the assembled set, prints the ranked list and gives
// the set the best layout; 0 on success, 1 when nothing could be probed.
int runRaidProbe(kv::TDisk& raid, const TRaidOptions& options);

// The medium kvrecover recovers: the RAID set when members are given (probed
// first when asked), else the image file; nullptr after a printed failure.
std::unique_ptr<kv::TDisk> openMedium(const std::string& image, const TRaidOptions& options);

}  // namespace kvrecover
