/*
 * Turns kvrecover's command line into a TOptions and produces the help text. Both work from one
 * table whose rows hold an option's name, value placeholder, help and the function that stores it,
 * so a new row is parsed and documented at once. ParseArguments walks the arguments, offering each
 * to the RAID parser first, then to the table, and taking what is left as the medium. Combinations
 * of options are judged after the walk, so the order in which they were typed does not matter
 * there. Failures come back as false with a line in problem; nothing is printed here.
 */
#include "kvrecover_options.h"

#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "carving/mimematcher.h"
#include "engine/recovery.h"

namespace kvtool {
namespace {

using TApply = std::function<bool(TOptions&, const std::string& value, std::string& problem)>;

// One row of the option table. The strings are literals and are kept as plain pointers, so they
// must outlive the table.
struct TOptionSpec {
    const char* name;
    const char* value;  // nullptr: the option takes no value
    const char* help;
    // Stores the value in the options. It gets an empty string when the option takes no value, and
    // must fill problem before it returns false.
    TApply apply;
};

// Names are matched exactly, in lower case. The set repeats the default of TOptions::fileSystems,
// so a file system added to one has to be added to the other.
const std::set<std::string> KnownFileSystems{"fat", "exfat", "ext2", "hfs", "ntfs", "iso", "raw"};

// A whole number of bytes, with an optional K, M or G (powers of 1024).
bool parseBytes(const std::string& text, int64_t& bytes) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    // The index of the first character that is not a digit, or npos for a bare number. Index 0
    // means there is no number at all, which also refuses a sign such as "-5".
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0) {
        return false;
    }
    int shift = 0;
    if (digits != std::string::npos) {
        // The suffix has to be the last character: in "64KB" the K is at index 2 but the length is
        // 4, so it is refused.
        if (digits + 1 != text.size()) {
            return false;
        }
        const char unit = text[digits];
        // Only capital letters are suffixes; "64k" gives -1 and is refused.
        shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : -1;
        if (shift < 0) {
            return false;
        }
    }
    // Without a suffix digits is npos, and substr then takes the whole text.
    const std::string number = text.substr(0, digits);
    // Any number of 18 digits fits an int64_t, so the stoll below cannot throw for its range.
    if (number.size() > 18) {
        return false;
    }
    const int64_t value = std::stoll(number);
    // Overflow is tested before shifting, by shifting the limit down instead. For G the limit is
    // 8589934591, so 8589934591G still passes and 8589934592G is refused.
    if (value > (INT64_MAX >> shift)) {
        return false;
    }
    // "64K" becomes 64 << 10, that is 65536; a bare number is shifted by 0.
    bytes = value << shift;
    return true;
}

// A size option's value: at least least bytes.
TApply sizeInto(std::optional<int64_t> TOptions::*field, const char* option, int64_t least) {
    // The member pointer lets one closure serve several fields. The option name is captured as a
    // pointer, so callers must pass a string that lives as long as the table, as the literals
    // there do.
    return [field, option, least](TOptions& o, const std::string& value, std::string& problem) {
        int64_t bytes = 0;
        if (!parseBytes(value, bytes) || bytes < least) {
            problem = std::string("bad value \"") + value + "\" for " + option +
                      ": a number of bytes from " + std::to_string(least) +
                      " up, with an optional K, M or G (such as 4096, 64K, 2G)";
            return false;
        }
        // Set only once the value has passed; a field left unset tells the later code to keep the
        // engine's default.
        o.*field = bytes;
        return true;
    };
}

// Makes the function of a disk tool's row. TTool::none doubles as the mark that no tool was chosen
// yet, so a second tool is refused even when it is the same one. Tools without a value leave
// toolTarget empty.
TApply tool(TTool kind) {
    return [kind](TOptions& o, const std::string& value, std::string& problem) {
        if (o.tool != TTool::none) {
            problem = "only one disk tool at a time";
            return false;
        }
        o.tool = kind;
        o.toolTarget = value;
        return true;
    };
}

// A repeated --scan replaces the earlier kind. The scan flag is set even before an unknown kind is
// refused, which has no effect on a run because ParseArguments stops at the first failure.
bool applyScan(TOptions& o, const std::string& kind, std::string& problem) {
    o.scan = true;
    if (kind == "deleted") {
        o.scanType = kv::scanDeletedFiles;
    } else if (kind == "lost") {
        o.scanType = kv::scanLostFiles;
    } else if (kind == "lostvolumes") {
        o.scanType = kv::scanLostVolumes;
    } else {
        problem = "unknown scan \"" + kind + "\"";
        return false;
    }
    return true;
}

bool applyFileSystems(TOptions& o, const std::string& value, std::string& problem) {
    // Drops the default of all file systems, or an earlier --fs: the option replaces the set and
    // does not add to it.
    o.fileSystems.clear();
    std::istringstream list(value);
    std::string name;
    // An empty name between commas, as in "fat,,ntfs", is refused as unknown, while a single comma
    // at the end, as in "fat,", yields no further name and passes.
    while (std::getline(list, name, ',')) {
        if (KnownFileSystems.count(name) == 0) {
            problem = "unknown file system \"" + name + "\"";
            return false;
        }
        o.fileSystems.insert(name);
    }
    // Reached with an empty set when the value itself is empty, as getline then delivers no name
    // at all.
    if (o.fileSystems.empty()) {
        problem = "no file system in \"" + value + "\"";
        return false;
    }
    return true;
}

// Accepts digits only, so the default of -1 (each partition in turn) cannot be typed, while 0
// selects the whole medium. Four digits at most keep stoi within an int. Whether the partition
// exists is not known here.
bool applyPartition(TOptions& o, const std::string& number, std::string& problem) {
    if (number.empty() || number.size() > 4 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        problem = "bad partition number \"" + number + "\"";
        return false;
    }
    o.partition = std::stoi(number);
    return true;
}

// Compares the text and not the number, so "0512" is refused and stoul sees nothing but the two
// accepted values.
bool applySectorSize(TOptions& o, const std::string& size, std::string& problem) {
    if (size != "512" && size != "4096") {
        problem = "bad sector size \"" + size + "\" (512 or 4096)";
        return false;
    }
    o.sectorSize = static_cast<uint32_t>(std::stoul(size));
    return true;
}

// Four digits at most keep stoi within an int. That the number goes with --scan lostvolumes is
// checked at the end of ParseArguments, so the two options may come in either order.
bool applyLost(TOptions& o, const std::string& number, std::string& problem) {
    if (number.empty() || number.size() > 4 ||
        number.find_first_not_of("0123456789") != std::string::npos || number == "0") {
        problem = "bad lost partition number \"" + number + "\"";
        return false;
    }
    o.lostPartition = std::stoi(number);
    return true;
}

bool applyTypes(TOptions& o, const std::string& filter, std::string& problem) {
    // Checked here: the scan would only log a malformed filter and carve
    // every type.
    try {
        // Built only so that its parsing can throw; the matcher is discarded and the filter is
        // kept as text.
        kv::TExprWildcardMimeMatcher check(filter);
    } catch (const kv::WildcardException& e) {
        problem = "bad file-type filter \"" + filter + "\": " + e.Message();
        return false;
    }
    o.typeFilter = filter;
    return true;
}

// Makes the function of a row that sets a bool. The value is a parameter because --no-progress has
// to clear a field that is true by default.
TApply flag(bool TOptions::*field, bool value) {
    return [field, value](TOptions& o, const std::string&, std::string&) {
        o.*field = value;
        return true;
    };
}

// The table is built at the first call and lives until the program ends, so the pointers
// findOption returns into it stay valid. Its order is the order of the help text.
const std::vector<TOptionSpec>& optionTable() {
    static const std::vector<TOptionSpec> table{
        {"--help", nullptr, "show this text", flag(&TOptions::help, true)},
        {"--version", nullptr, "show the version and the commit it was built from",
         flag(&TOptions::version, true)},
        {"--partition", "N",
         "recover partition N only (numbered from 1 in the table's order, 0 the whole medium); "
         "by default each partition in turn, saved into DIR/partitionN, and for --scan "
         "lostvolumes the whole medium",
         applyPartition},
        {"--sector-size", "512|4096",
         "the sector size an image's partition table counts in (found in the image by default)",
         applySectorSize},
        {"--scan", "KIND",
         "scan before saving: deleted (deleted files), lost (lost files, carving), lostvolumes "
         "(lost partitions: every volume found on the medium, those its table still lists too); "
         "without it the mounted volume's tree is saved",
         applyScan},
        {"--lost", "N",
         "with --scan lostvolumes: then recover the N-th lost partition the scan reported "
         "(from 1, in the order of its lost_volume lines, whose blocks count from the "
         "medium's start)",
         applyLost},
        {"--fs", "LIST",
         "what a scan looks for, comma-separated among fat, exfat, ext2, hfs, ntfs, iso and raw "
         "(carving); by default all",
         applyFileSystems},
        {"--save", "DIR", "save every item found into DIR (a folder on another disk)",
         [](TOptions& o, const std::string& v, std::string& problem) {
             // An empty folder name would save nothing and look like success.
             if (v.empty()) {
                 problem = "--save needs a folder: DIR is empty";
                 return false;
             }
             o.saveFolder = v;
             return true;
         }},
        {"--list", nullptr, "print one line per item of the result tree",
         flag(&TOptions::list, true)},
        {"--types", "FILTER",
         "carve only these file types: MIME patterns such as image/* or !image/gif joined by & "
         "or |, grouped with parentheses",
         applyTypes},
        {"--min-size", "BYTES",
         "the smallest carved file: a file of a type with a known end that is found "
         "shorter is saved this long (K, M, G suffixes allowed)",
         sizeInto(&TOptions::minCarvedSize, "--min-size", 0)},
        {"--max-size", "BYTES", "a carved file is cut at this size (K, M, G suffixes allowed)",
         sizeInto(&TOptions::maxCarvedSize, "--max-size", 1)},
        {"--text", nullptr,
         "carve text files too: plain text (ASCII, UTF-8, UTF-16, ISO-8859-1, EBCDIC) and "
         "program source; text has no magic bytes, so each block no other file claims is "
         "classified and the scan is slower",
         flag(&TOptions::textAnalyser, true)},
        {"--join-video", nullptr, "join broken video streams into one file",
         flag(&TOptions::joinVideo, true)},
        {"--make-image", "FILE",
         "disk tool: write an image of the medium to FILE, with its MD5 in FILE's _info.txt "
         "side file; unreadable blocks are zero-filled and listed; an existing FILE is replaced "
         "only with --yes",
         tool(TTool::makeImage)},
        {"--restore-image", "FILE", "disk tool: write the image FILE onto the medium (needs --yes)",
         tool(TTool::restoreImage)},
        {"--copy-to", "DISK", "disk tool: copy every block of the medium onto DISK (needs --yes)",
         tool(TTool::copyDisk)},
        {"--refresh", nullptr,
         "disk tool: read every block of the medium and write it back in place (needs --yes)",
         tool(TTool::refreshDisk)},
        {"--wipe-disk", nullptr,
         "disk tool: overwrite every block of the medium with zeros (needs --yes)",
         tool(TTool::wipeDisk)},
        {"--diagnose", nullptr,
         "disk tool: read the whole medium and count its used, free, metadata, bad and "
         "unknown blocks, as the partition's file system tells them, and list the bad ones",
         tool(TTool::diagnose)},
        {"--yes", nullptr, "confirm a disk tool that overwrites a disk or an existing image file",
         flag(&TOptions::confirmed, true)},
        {"--no-progress", nullptr,
         "no progress line on standard error (a scan and a save show one on a terminal only)",
         flag(&TOptions::progress, false)},
    };
    return table;
}

// The text in lines of at most width characters, each indented.
std::string wrapped(const std::string& text, size_t indent, size_t width) {
    // Words are split at any white space, so runs of spaces and line breaks in the text collapse
    // to single spaces.
    std::istringstream words(text);
    std::string result;
    std::string line;
    std::string word;
    while (words >> word) {
        // The 1 is the space before the next word. With an indent of 6 and a width of 78 a line
        // holds up to 72 characters of text. A longer single word gets a line of its own and is
        // not broken.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            result += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line is still pending when the words run out; an empty text gives an empty result.
    if (!line.empty()) {
        result += std::string(indent, ' ') + line + "\n";
    }
    return result;
}

// Looks for the exact name: abbreviations and the form --save=DIR are not found.
const TOptionSpec* findOption(const std::string& name) {
    for (const TOptionSpec& spec : optionTable()) {
        if (name == spec.name) {
            return &spec;
        }
    }
    return nullptr;
}

}  // namespace

bool ParseArguments(int argc, char** argv, TOptions& options, std::string& problem) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // -h is mapped to --help here because it has no row of its own, so the help text does not
        // list it.
        const TOptionSpec* spec = findOption(arg == "-h" ? "--help" : arg);
        // A true result means that the argument was a RAID option, not that its value was good;
        // problem tells that. problem must therefore be empty when ParseArguments is called, or
        // old text would be taken for a failure. The call may move i onto the option's value.
        if (kvrecover::parseRaidOption(argc, argv, i, options.raid, problem)) {
            if (!problem.empty()) {
                return false;
            }
        } else if (spec != nullptr) {
            std::string value;
            if (spec->value != nullptr) {
                if (i + 1 >= argc) {
                    problem = arg + " needs " + spec->value;
                    return false;
                }
                // The next argument is taken whatever it looks like: "--save --list" saves into a
                // folder named "--list".
                value = argv[++i];
            }
            if (!spec->apply(options, value, problem)) {
                return false;
            }
        } else if (!arg.starts_with("-") && options.medium.empty()) {
            // The first argument without a leading dash is the medium; a second one falls through
            // to the error below.
            options.medium = arg;
        } else {
            problem = "unexpected argument \"" + arg + "\"";
            return false;
        }
    }
    // Help and version need no medium, so the checks of combinations are skipped. The arguments
    // have all been parsed by now, so a bad one is still reported even beside --help.
    if (options.help || options.version) {
        return true;
    }
    // True when neither a medium nor a RAID set was given, and also when both were; exactly one of
    // them is needed. The message then tells the two cases apart.
    if (options.medium.empty() == !options.raid.given()) {
        problem = options.medium.empty() ? "no medium given" : "a medium or RAID members, not both";
        return false;
    }
    if (options.lostPartition > 0 && (!options.scan || options.scanType != kv::scanLostVolumes)) {
        problem = "--lost needs --scan lostvolumes";
        return false;
    }
    if (options.tool != TTool::none && (options.scan || !options.saveFolder.empty())) {
        problem = "a disk tool runs on its own, without --scan or --save";
        return false;
    }
    // Bounds the engine could not honour both: the smallest carved size
    // above the largest (the engine's own when one is not given).
    const int64_t least = options.minCarvedSize.value_or(0);
    const int64_t most = options.maxCarvedSize.value_or(kv::TScanParams::DefaultMaxLostFileSize);
    // Equal bounds are accepted. With --min-size 2M and --max-size 1M, 2097152 is above 1048576
    // and the run is refused; the message says when the largest size is the default and was not
    // typed.
    if (least > most) {
        problem = "--min-size (" + std::to_string(least) + " bytes) is above --max-size (" +
                  std::to_string(most) + " bytes" +
                  (options.maxCarvedSize ? "" : ", the largest by default") +
                  "): give a smallest size up to the largest";
        return false;
    }
    // Comes last because the member count is final only after every argument has been read.
    return kvrecover::checkRaidOptions(options.raid, problem);
}

// The options come from the table, whereas the RAID options, exit statuses and signals are written
// out by hand below and have to be kept in step with the code they describe.
std::string UsageText() {
    std::ostringstream text;
    text << "usage: kvrecover MEDIUM [options]\n"
            "       kvrecover --raid-member PATH --raid-member PATH ... [RAID options] [options]\n"
            "Recovers files from MEDIUM (a disk image file or a block device such as /dev/sdb or\n"
            "/dev/sdb1) without writing to it, or runs one disk tool on it.\n\n"
            "options:\n";
    for (const TOptionSpec& spec : optionTable()) {
        std::string head = std::string("  ") + spec.name;
        if (spec.value != nullptr) {
            head += std::string(" ") + spec.value;
        }
        text << head << "\n" << wrapped(spec.help, 6, 78);
    }
    text << "\nRAID sets (the medium is then the set assembled from its member images):\n";
    // These options are read by parseRaidOption and have no row in the table, so one added there
    // needs a line here too.
    for (const auto& [head, help] : std::vector<std::pair<const char*, const char*>>{
             {"--raid-member PATH", "a member image, in member order (repeat; 2 to 14)"},
             {"--raid-missing N",
              "member N (from 1) is left out (rebuilt from parity on RAID5, zeros on RAID0)"},
             {"--raid-preset ID",
              "the layout defaults of a preset of the presets file (type, first sector, stripe, "
              "rotation, order, and the probe's candidate lists)"},
             {"--raid-type T", "RAID0, RAID5 or JBOD"},
             {"--raid-stripe N", "sectors per stripe unit"},
             {"--raid-rotation NAME",
              "none, forward, backward, forwarddyn, backwarddyn, forwarddelay, backwarddelay"},
             {"--raid-first-sector N", "first sector of the data on every member"},
             {"--raid-order TEXT", "member order, such as 2-3-1"},
             {"--raid-probe",
              "probe the layout with the preset's candidate lists (the generic preset of the type "
              "without one), print the ranked list and read the set with the best layout"},
             {"--raid-probe-top N", "ranked lines printed (20 by default, 0: all)"},
             {"--raid-presets FILE",
              "the presets file to read (the program's own raidproducts.ini by default)"},
         }) {
        text << "  " << head << "\n" << wrapped(help, 6, 78);
    }
    text << "\nExit status:\n";
    for (const auto& [head, help] : std::vector<std::pair<const char*, const char*>>{
             {"0", "success"},
             {"1",
              "nothing was recognised or read, a file could not be saved (or only its "
              "beginning could be read), or a disk tool failed or was refused"},
             {"2",
              "a usage error: an unknown option, or a value kvrecover cannot honour (the line "
              "names the option and what it takes)"},
             {"130, 143, 129",
              "128 + the signal's number: SIGINT, SIGTERM or SIGHUP stopped the work"},
         }) {
        text << "  " << head << "\n" << wrapped(help, 6, 78);
    }
    text << "\nSignals:\n"
         << "  SIGINT, SIGTERM, SIGHUP\n"
         << wrapped(
                "stop the work as the window's Cancel does: a save removes the file it was "
                "writing and prints its summary line, the file removed and the files not "
                "tried; an image ends with result=cancelled and its _info.txt, which says "
                "the disk was not written whole; a restore or copy ends with "
                "result=cancelled written_bytes=N and a warning that the disk was written "
                "in part. A second SIGINT or SIGTERM ends kvrecover at once. After a "
                "hangup, what kvrecover can no longer print on the terminal goes to the "
                "system log (as kvrecover).",
                6, 78);
    return text.str();
}

}  // namespace kvtool
