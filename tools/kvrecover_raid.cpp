// RAID sets on kvrecover's command line (see kvrecover_raid.h).
#include "kvrecover_raid.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>

#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "disks/raidtypes.h"
#include "foundation/format.h"

namespace kvrecover {

namespace {

// A RAID disk that owns its member images.
class TOwningRAIDDisk : public kv::TRAIDDisk {
public:
    // Takes the ownership of the images but does not put them into the set: the caller still has
    // to hand each one to setMember.
    TOwningRAIDDisk(const std::string& productID, std::vector<std::unique_ptr<kv::TDisk>> members)
        : kv::TRAIDDisk(productID), owned_(std::move(members)) {}

private:
    // Keeps alive what the plain pointers given to setMember point to, for as long as the set
    // exists. A member that is left out is a null entry.
    std::vector<std::unique_ptr<kv::TDisk>> owned_;
};

// The whole text must be the number: "64K" fails because parsing ends before the K, and a leading
// space or plus sign fails too. A minus sign is accepted, so callers check the range. After a
// failure value may already hold the leading digits and must not be used.
bool toInt64(const std::string& text, int64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The presets file: the one given, else the program's own.
std::unique_ptr<kv::TRAIDProductsFile> loadPresets(const TRaidOptions& options) {
    return options.presetsFile.empty()
               ? std::make_unique<kv::TRAIDProductsFile>()
               : std::make_unique<kv::TRAIDProductsFile>(options.presetsFile);
}

// The preset named, or for a probe without one the generic preset of the
// type; nullptr (printed) when it is not in the file.
const kv::TRAIDProduct* findPreset(const kv::TRAIDProductsFile& presets, const std::string& id) {
    // An id that is not in the file has to come out of this pair of calls as nullptr, which is the
    // one failure tested for.
    const kv::TRAIDProduct* preset = presets.getProduct(presets.indexOfID(id));
    if (preset == nullptr) {
        std::cerr << "kvrecover: no RAID preset \"" << id << "\" in the presets file\n";
    }
    return preset;
}

// The layout of the options over the preset's defaults; false (printed)
// when a value is not usable.
bool layoutOf(const TRaidOptions& options, const kv::TRAIDProduct* preset,
              kv::TRAIDParameters& params) {
    // A value given as an option wins over the preset, and the preset over the built-in defaults:
    // RAID5, 128 sectors per stripe unit, first sector 0. The count includes a member named by
    // --raid-missing, as that one still has its place in the set.
    const int n = static_cast<int>(options.members.size());
    kv::TRAIDType type = preset != nullptr ? preset->raidType : kv::TRAIDType::RAID5;
    if (!options.type.empty() && !kv::FindRAIDType(options.type, type)) {
        std::cerr << "kvrecover: unknown RAID type \"" << options.type << "\"\n";
        return false;
    }
    // Needs the final type, so it follows the type lookup: without a preset, --raid-type RAID0
    // starts from no rotation and RAID5 from backwarddyn.
    kv::TParityRotation rotation =
        preset != nullptr ? preset->defaultParityRotation
                          : (type == kv::TRAIDType::RAID5 ? kv::TParityRotation::backwarddyn
                                                          : kv::TParityRotation::none);
    if (!options.rotation.empty() && !kv::FindParityRotation(options.rotation, rotation)) {
        std::cerr << "kvrecover: unknown parity rotation \"" << options.rotation << "\"\n";
        return false;
    }
    int64_t stripe = preset != nullptr ? preset->defaultStripeSize : 128;
    int64_t firstSector = preset != nullptr ? preset->defaultFirstSector : 0;
    // Empty text means that the option was not given and leaves the default in place. The range
    // test then covers the result, so a preset's own values are checked as well.
    if ((!options.stripe.empty() && !toInt64(options.stripe, stripe)) ||
        (!options.firstSector.empty() && !toInt64(options.firstSector, firstSector)) ||
        stripe < 1 || stripe > kv::TRAIDParameters::kMaxStripeSectors || firstSector < 0 ||
        firstSector > kv::TRAIDParameters::kMaxFirstSector) {
        std::cerr << "kvrecover: bad stripe size or first sector\n";
        return false;
    }
    params.setRAIDType(type);
    // The number of members has to be known before the order is set further down, since an order
    // is valid for a certain count only.
    if (!params.setDiskCount(n)) {
        std::cerr << "kvrecover: a RAID set has 2 to 14 members, not " << n << "\n";
        return false;
    }
    params.setAllFirstSectors(firstSector);
    params.setStripeSectors(static_cast<int32_t>(stripe));
    // Parity exists on RAID5 alone here, so a rotation given for another type is dropped without a
    // message.
    params.setParityRotation(type == kv::TRAIDType::RAID5 ? rotation : kv::TParityRotation::none);
    // Without an order from the user or a preset, an empty product supplies the plain default
    // order for n members.
    const std::string order = !options.order.empty() ? options.order
                              : preset != nullptr    ? preset->defaultDiskOrderText(n)
                                                     : kv::TRAIDProduct().defaultDiskOrderText(n);
    // Checked ahead of setDiskOrderStr, which could only say that the order is bad; this way the
    // message names the repeated member.
    if (const int repeated = kv::RepeatedOrderNumber(order); repeated != 0) {
        std::cerr << "kvrecover: member " << repeated << " is named twice in the member order \""
                  << order << "\"\n";
        return false;
    }
    if (!params.setDiskOrderStr(order)) {
        std::cerr << "kvrecover: bad member order \"" << order << "\"\n";
        return false;
    }
    return true;
}

// The 1-based number of an earlier member given as the same file (the
// same path, or another name of it) as member i; 0 when none is.
int sameFileAs(const TRaidOptions& options, int i) {
    // Looks at earlier members only. assembleRaid calls this for each member in turn, so every
    // pair is compared once.
    for (int earlier = 0; earlier < i; ++earlier) {
        // missing counts from 1 while the indexes count from 0. The member left out is not opened,
        // so its path may be a placeholder or even repeat another one.
        if (earlier + 1 == options.missing || i + 1 == options.missing) {
            continue;
        }
        std::error_code ec;
        // Compares the files and not the spelling of the paths, so a symbolic or hard link to the
        // same image is found. When the comparison itself fails the two count as different.
        if (std::filesystem::equivalent(options.members[static_cast<size_t>(earlier)],
                                        options.members[static_cast<size_t>(i)], ec) &&
            !ec) {
            return earlier + 1;
        }
    }
    return 0;
}

// Prints what is wrong with the members; false when the set cannot be read
// as given. A short member is told but the set is read, cut.
bool reportMembers(const kv::TRAIDDisk& raid) {
    // The loop goes on after an error so that the user sees all the problems in one run; a single
    // error makes the result false, warnings do not.
    bool usable = true;
    for (const kv::TRAIDMemberIssue& issue : kv::CheckRAIDMembers(raid)) {
        std::cerr << "kvrecover: " << (issue.isError() ? "" : "warning: ") << issue.describe()
                  << "\n";
        usable = usable && !issue.isError();
    }
    return usable;
}

// Where the members' md superblocks put the data, md's own reading of the
// set, stands over the preset's first sector; a first sector given by hand
// stands, with a warning when the superblocks say otherwise. A probe looks
// for the first sector itself.
void takeMdDataStart(const TRaidOptions& options, kv::TRAIDDisk& raid) {
    // Needs the members and the layout already set in the disk. Without a start from the
    // superblocks the layout stays as it is.
    const std::optional<int64_t> start = options.probe ? std::nullopt : kv::MdDataStart(raid);
    // Member 0 stands for the whole set, because layoutOf gave all members the same first sector.
    if (!start || *start == raid.params().getFirstSector(0)) {
        return;
    }
    if (!options.firstSector.empty()) {
        std::cerr << "kvrecover: warning: the members' md superblocks put the data at sector "
                  << *start << ", not at the first sector given (" << options.firstSector << ")\n";
        return;
    }
    // The layout is copied, changed in this one value and set again as a whole, so that type,
    // order, stripe and rotation stay as they were.
    kv::TRAIDParameters params;
    params.assign(raid.params());
    params.setAllFirstSectors(*start);
    raid.setParameters(params);
    std::cerr << "kvrecover: note: the members' md superblocks put the data at sector " << *start
              << "; the set is read from there\n";
}

// Prints one line of key=value pairs on standard output, while warnings and errors go to standard
// error. first_sector is that of member 0.
void printLayout(kv::TRAIDDisk& raid) {
    const kv::TRAIDParameters& p = raid.params();
    std::cout << kv::Format(
                     "kvrecover: raid type=%s members=%d order=%s first_sector=%d stripe=%d "
                     "rotation=%s blocks=%d",
                     std::string(kv::RAIDTypeName(p.raidType())), p.diskCount(),
                     p.getDiskOrderStr(), p.getFirstSector(0), p.stripeSectors(),
                     std::string(kv::ParityRotationName(p.parityRotation())), raid.getBlockCount())
              << std::endl;
}

}  // namespace

namespace {

// The names a lookup table accepts, for a message: "A, B or C".
template <typename TName>
std::string acceptedNames(int count, TName name) {
    std::string names;
    for (int i = 0; i < count; ++i) {
        // With three names the separators are nothing, a comma and " or ". The names must be
        // numbered from 0 without gaps, as the callers cast i straight to the enum.
        names += (i == 0 ? "" : i + 1 == count ? " or " : ", ") + std::string(name(i));
    }
    return names;
}

// A number option's value within [least, most]; the problem names both.
bool checkNumber(const std::string& option, const std::string& value, int64_t least, int64_t most,
                 const char* what, std::string& problem) {
    int64_t number = 0;
    // An empty value means that the option was not given and passes. Suffixes are not known here:
    // "64K" is refused for a stripe, unlike in the size options.
    if (value.empty() || (toInt64(value, number) && number >= least && number <= most)) {
        return true;
    }
    problem = "bad value \"" + value + "\" for " + option + ": " + what + " from " +
              std::to_string(least) + " to " + std::to_string(most);
    return false;
}

// The member order for n members: each number from 1 to n once, joined by -.
bool checkOrder(const TRaidOptions& options, int n, std::string& problem) {
    // A scratch layout serves as the parser of the order, so this check and layoutOf accept the
    // same texts.
    kv::TRAIDParameters params;
    const int repeated = options.order.empty() ? 0 : kv::RepeatedOrderNumber(options.order);
    // The order of the tests matters: setDiskCount has to run before setDiskOrderStr, which judges
    // the text for that many members.
    if (options.order.empty() ||
        (repeated == 0 && params.setDiskCount(n) && params.setDiskOrderStr(options.order))) {
        return true;
    }
    problem = "bad value \"" + options.order + "\" for --raid-order: " +
              (repeated != 0 ? "member " + std::to_string(repeated) + " is named twice; " : "") +
              "the member numbers 1 to " + std::to_string(n) +
              ", each once, joined by - (such as " + kv::TRAIDProduct().defaultDiskOrderText(n) +
              ")";
    return false;
}

}  // namespace

// Judges what can be told without opening a member, so that a bad value is reported as a usage
// error before any work starts. assembleRaid tests much of it again, for its own use.
bool checkRaidOptions(const TRaidOptions& options, std::string& problem) {
    kv::TRAIDType type{};
    if (!options.type.empty() && !kv::FindRAIDType(options.type, type)) {
        // Three is the number of RAID types; the names are taken from the lookup table, so the
        // count has to follow the enum if a type is added.
        problem =
            "bad value \"" + options.type + "\" for --raid-type: " + acceptedNames(3, [](int i) {
                return kv::RAIDTypeName(static_cast<kv::TRAIDType>(i));
            });
        return false;
    }
    kv::TParityRotation rotation{};
    if (!options.rotation.empty() && !kv::FindParityRotation(options.rotation, rotation)) {
        problem = "bad value \"" + options.rotation +
                  "\" for --raid-rotation: " + acceptedNames(kv::kParityRotationCount, [](int i) {
                      return kv::ParityRotationName(static_cast<kv::TParityRotation>(i));
                  });
        return false;
    }
    if (!checkNumber("--raid-stripe", options.stripe, 1, kv::TRAIDParameters::kMaxStripeSectors,
                     "a number of sectors", problem) ||
        !checkNumber("--raid-first-sector", options.firstSector, 0,
                     kv::TRAIDParameters::kMaxFirstSector, "a sector number", problem)) {
        return false;
    }
    std::error_code ec;
    // The call with an error code does not throw; a path that cannot be examined counts as
    // missing.
    if (!options.presetsFile.empty() && !std::filesystem::exists(options.presetsFile, ec)) {
        problem = "the presets file \"" + options.presetsFile + "\" given to --raid-presets is " +
                  "missing";
        return false;
    }
    // The values above are checked even when no set is asked for, so a misspelt one is still
    // reported. The checks below compare with the members and need a set.
    if (!options.given()) {
        return true;
    }
    const int n = static_cast<int>(options.members.size());
    if (n < kv::TRAIDParameters::kMinDisks || n > kv::TRAIDParameters::kMaxDisks) {
        problem = "a RAID set has 2 to 14 members, not " + std::to_string(n) + " (--raid-member)";
        return false;
    }
    // Possible only now, because --raid-missing may come before the last --raid-member. With three
    // members, 4 is refused here although parseRaidOption accepted it.
    if (options.missing > n) {
        problem = "bad member \"" + std::to_string(options.missing) +
                  "\" for --raid-missing: a member number from 1 to " + std::to_string(n);
        return false;
    }
    return checkOrder(options, n, problem);
}

// Returns true when the argument is a RAID option, even if its value is bad; the failure is then
// told by problem alone. Values are mostly stored as text, so that empty can mean "not given" and
// checkRaidOptions can quote what was typed.
bool parseRaidOption(int argc, char** argv, int& i, TRaidOptions& options, std::string& problem) {
    const std::string arg = argv[i];
    // This option takes no value, so it is handled before the list of those that do.
    if (arg == "--raid-probe") {
        options.probe = true;
        return true;
    }
    const std::vector<std::string> valued{
        "--raid-member",    "--raid-missing",  "--raid-preset",       "--raid-type",
        "--raid-stripe",    "--raid-rotation", "--raid-first-sector", "--raid-order",
        "--raid-probe-top", "--raid-presets"};
    // Not a RAID option: i is untouched, so ParseArguments can try the argument against its own
    // table.
    if (std::find(valued.begin(), valued.end(), arg) == valued.end()) {
        return false;
    }
    if (i + 1 >= argc) {
        problem = arg + " needs a value";
        return true;
    }
    // Moves i onto the value, so the caller's loop goes on with the argument after it.
    const std::string value = argv[++i];
    int64_t number = 0;
    if (arg == "--raid-member") {
        // Options add up here, while a repeat of the others replaces the earlier value. The order
        // of the members on the command line gives them their numbers.
        options.members.push_back(value);
    } else if (arg == "--raid-missing") {
        // Which member is left out is checked against the members given.
        if (!toInt64(value, number) || number < 1 || number > kv::TRAIDParameters::kMaxDisks) {
            problem = "bad member \"" + value +
                      "\" for --raid-missing: a member number from 1 to " +
                      "the number of members given";
        } else {
            options.missing = static_cast<int>(number);
        }
    } else if (arg == "--raid-probe-top") {
        // The upper bound keeps the cast to int within range; 0 asks for all ranked lines.
        if (!toInt64(value, number) || number < 0 || number > 1000000) {
            problem = "bad number \"" + value + "\" for " + arg;
        } else {
            options.probeTop = static_cast<int>(number);
        }
    } else if (arg == "--raid-preset") {
        options.preset = value;
    } else if (arg == "--raid-presets") {
        options.presetsFile = value;
    } else if (arg == "--raid-type") {
        options.type = value;
    } else if (arg == "--raid-stripe") {
        options.stripe = value;
    } else if (arg == "--raid-rotation") {
        options.rotation = value;
    } else if (arg == "--raid-first-sector") {
        options.firstSector = value;
    } else {
        // --raid-order is the one name left. A name added to the list above without a branch of
        // its own would end up here as an order.
        options.order = value;
    }
    return true;
}

// Builds the set in steps that depend on each other: layout, member images, disk, members into
// their slots, layout into the disk, then the checks that read the members. Each failure is
// printed where it is found, so nullptr needs no further message from the caller.
std::unique_ptr<kv::TDisk> assembleRaid(const TRaidOptions& options) {
    const int n = static_cast<int>(options.members.size());
    if (options.missing > n) {
        std::cerr << "kvrecover: there is no member " << options.missing << " to leave out\n";
        return nullptr;
    }
    // Kept until the function ends, as preset is a plain pointer obtained from it.
    const std::unique_ptr<kv::TRAIDProductsFile> presets = loadPresets(options);
    const kv::TRAIDProduct* preset = nullptr;
    if (!options.preset.empty() && (preset = findPreset(*presets, options.preset)) == nullptr) {
        return nullptr;
    }
    kv::TRAIDParameters params;
    if (!layoutOf(options, preset, params)) {
        return nullptr;
    }
    std::vector<std::unique_ptr<kv::TDisk>> members;
    for (int i = 0; i < n; ++i) {
        const std::string& path = options.members[static_cast<size_t>(i)];
        std::error_code ec;
        // Only regular files are accepted, so a block device is refused as a member. The path of
        // the member left out is not looked at.
        if (i + 1 != options.missing && !std::filesystem::is_regular_file(path, ec)) {
            std::cerr << "kvrecover: cannot open RAID member " << path << "\n";
            return nullptr;
        }
        if (const int earlier = sameFileAs(options, i); earlier != 0) {
            std::cerr << "kvrecover: RAID member " << i + 1 << " (" << path
                      << ") is the same file as member " << earlier << "\n";
            return nullptr;
        }
        // The missing member keeps its place as a null entry, so that an index still matches the
        // member's number less one.
        members.push_back(i + 1 == options.missing ? nullptr
                                                   : std::make_unique<kv::TImageDisk>(path));
    }
    // The plain pointers are collected before the vector is moved into the disk below. The move
    // leaves the images where they are, so the pointers stay good.
    std::vector<kv::TDisk*> slots;
    for (const auto& member : members) {
        slots.push_back(member.get());
    }
    auto raid =
        std::make_unique<TOwningRAIDDisk>(preset != nullptr ? preset->id : "", std::move(members));
    for (int i = 0; i < n; ++i) {
        // The slot of the missing member is simply not filled.
        if (slots[static_cast<size_t>(i)] != nullptr) {
            raid->setMember(i, slots[static_cast<size_t>(i)]);
        }
    }
    raid->setParameters(params);
    if ((raid->validationFlags() & kv::TRAIDDisk::kMixedBlockSizes) != 0) {
        std::cerr << "kvrecover: the RAID members do not all have the same block size\n";
        return nullptr;
    }
    // Has to come before reportMembers, so that the members are checked against the first sector
    // the set will really be read from.
    takeMdDataStart(options, *raid);
    // On failure the set goes out of scope here and closes over its images with it, as it owns
    // them.
    return reportMembers(*raid) ? std::move(raid) : nullptr;
}

// Ranks the possible layouts, prints them and leaves the best one set in the disk. Returns 0 on
// success and 1 after a failure, in which case the layout of the options is not replaced here.
int runRaidProbe(kv::TDisk& disk, const TRaidOptions& options) {
    auto* raid = dynamic_cast<kv::TRAIDDisk*>(&disk);
    if (raid == nullptr) {
        return 1;
    }
    const std::unique_ptr<kv::TRAIDProductsFile> presets = loadPresets(options);
    // Without a preset the generic one is chosen by the set's type: "raid0" for RAID0 and "raid5"
    // otherwise.
    const std::string id = !options.preset.empty()                             ? options.preset
                           : raid->params().raidType() == kv::TRAIDType::RAID0 ? "raid0"
                                                                               : "raid5";
    const kv::TRAIDProduct* preset = findPreset(*presets, id);
    if (preset == nullptr) {
        return 1;
    }
    if (!preset->allowProbe || preset->raidType == kv::TRAIDType::JBOD) {
        std::cerr << "kvrecover: the preset \"" << id << "\" cannot be probed\n";
        return 1;
    }
    // The type comes from the set as assembled, the candidates for everything else from the
    // preset.
    if (!raid->probeParameters(raid->params().raidType(), preset->probeFirstSectors,
                               preset->probeStripeSizes, preset->probeParityRotations,
                               preset->probeDiskOrder)) {
        std::cerr << "kvrecover: " << raid->probeError() << "\n";
        return 1;
    }
    if (!raid->probeNotice().empty()) {
        std::cout << "kvrecover: probe: " << raid->probeNotice() << "\n";
    }
    const auto& combinations = raid->combinations();
    // The list is taken as sorted with the best first, so looking at the first score is enough.
    // Written as "not above 0", the test also refuses a score that is not a number.
    if (combinations.empty() || !(combinations.front()->score() > 0)) {
        std::cerr << "kvrecover: the probe found no layout\n";
        return 1;
    }
    // A near tie lists both layouts, whatever the number of lines asked.
    const bool tie = raid->nearTie();
    // With --raid-probe-top 1 and a near tie two lines are printed; with 20 the tie changes
    // nothing, and 0 prints the whole list.
    const size_t top = options.probeTop <= 0 ? combinations.size()
                       : tie ? std::max<size_t>(static_cast<size_t>(options.probeTop), 2)
                             : static_cast<size_t>(options.probeTop);
    for (size_t rank = 0; rank < combinations.size(); ++rank) {
        const kv::TProbeCombination& c = *combinations[rank];
        // Stops at the first score that is not above 0, so fewer lines than asked for may appear.
        if (rank >= top || !(c.score() > 0)) {
            break;
        }
        std::cout << kv::Format(
                         "kvrecover: probe rank=%d order=%s first_sector=%d stripe=%d "
                         "rotation=%s score=%.10f",
                         static_cast<int64_t>(rank + 1), c.params().getDiskOrderStr(),
                         c.params().getFirstSector(0), c.params().stripeSectors(),
                         std::string(kv::ParityRotationName(c.params().parityRotation())),
                         c.score())
                  << "\n";
    }
    if (tie) {
        // Index 1 needs a second combination, so nearTie must not be true for a shorter list.
        const kv::TRAIDParameters& second = combinations[1]->params();
        std::cout << kv::Format(
                         "kvrecover: probe near tie: ranks 1 and 2 score within the probe's noise "
                         "and either may be the set's layout; reading with rank 1 (rank 2: "
                         "--raid-order %s --raid-first-sector %d --raid-stripe %d "
                         "--raid-rotation %s)",
                         second.getDiskOrderStr(), second.getFirstSector(0), second.stripeSectors(),
                         std::string(kv::ParityRotationName(second.parityRotation())))
                  << "\n";
    }
    // The best layout takes the place of the one from the options; openMedium prints and reads the
    // set with it.
    raid->setParameters(combinations.front()->params());
    return 0;
}

// Returns the plain image, or the assembled set with its layout settled. The checks on a set run
// in a fixed order: probe, contents of the members, leaving one out, then parity.
std::unique_ptr<kv::TDisk> openMedium(const std::string& image, const TRaidOptions& options) {
    if (!options.given()) {
        return std::make_unique<kv::TImageDisk>(image);
    }
    std::unique_ptr<kv::TDisk> raid = assembleRaid(options);
    // The probe runs only on a set that was assembled. A failed probe gives up the whole set, and
    // its message has been printed by then.
    if (raid == nullptr || (options.probe && runRaidProbe(*raid, options) != 0)) {
        return nullptr;
    }
    // The cast holds because assembleRaid returns nothing but a TRAIDDisk. The layout is printed
    // after the probe, so the line shows the one in use.
    auto& set = static_cast<kv::TRAIDDisk&>(*raid);
    printLayout(set);
    // Members that do not belong together are told, and the set is read;
    // the files with data on a member named are named too. A RAID 5 set
    // with one stale or foreign member is read without it, as md would.
    std::vector<kv::TRAIDMemberIssue> issues = kv::CheckRAIDMemberContents(set);
    // Member numbers count from 1 and slots from 0: for member 3, slot 2 is cleared. The image
    // stays owned by the set and is merely no longer read through it.
    if (const int leftOut = kv::ChooseMemberToLeaveOut(set, issues); leftOut > 0) {
        set.setMember(leftOut - 1, nullptr);
    }
    // Collected over all the issues, so a member named by several of them appears several times.
    std::vector<int> doubted;
    for (const kv::TRAIDMemberIssue& issue : issues) {
        std::cerr << "kvrecover: warning: " << issue.describe() << std::endl;
        for (const int member : issue.doubtedMembers()) {
            doubted.push_back(member);
        }
    }
    set.setDoubtedMembers(doubted);
    // Runs after a member may have been left out, so the parity is judged on the set as it will be
    // read. What it finds is a warning and does not stop the run.
    for (const std::string& warning : kv::CheckRAIDParity(set).warnings()) {
        std::cerr << "kvrecover: warning: " << warning << std::endl;
    }
    return raid;
}

}  // namespace kvrecover
