/*
 * Turns the kernel's mount and swap listings into lists of entries. Both readers go line by line
 * and skip a line they cannot parse, so one odd line does not hide the rest; a file that cannot be
 * opened fails the first getline and gives an empty list.
 */
#include "platform/mounttable.h"

#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "foundation/unicodestream.h"

namespace kv {

namespace {

// Converts "8:1" to makedev(8, 1). Both parts must be consumed in full, so "8", "8:" and "8:1x"
// are refused, and device is then left as it was.
bool parseDeviceNumber(const std::string& text, dev_t& device) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    unsigned major = 0;
    unsigned minor = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto r1 = std::from_chars(begin, begin + colon, major);
    auto r2 = std::from_chars(begin + colon + 1, end, minor);
    if (r1.ec != std::errc() || r1.ptr != begin + colon || r2.ec != std::errc() || r2.ptr != end) {
        return false;
    }
    device = makedev(major, minor);
    return true;
}

}  // namespace

std::vector<TMountEntry> ReadMountTable(const std::string& mountInfoFile) {
    std::vector<TMountEntry> result;
    std::ifstream in(mountInfoFile);
    std::string line;
    while (std::getline(in, line)) {
        TMountInfoLine fields;
        TMountEntry entry;
        if (!ParseMountInfoLine(line, fields) || !parseDeviceNumber(fields.devno, entry.device)) {
            continue;
        }
        entry.mountPoint = std::move(fields.mountPoint);
        entry.source = std::move(fields.source);
        entry.fsType = std::move(fields.fsType);
        result.push_back(std::move(entry));
    }
    return result;
}

std::vector<TSwapEntry> ReadSwapTable(const std::string& swapsFile) {
    std::vector<TSwapEntry> result;
    std::ifstream in(swapsFile);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {  // "Filename Type Size Used Priority"
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string name, type;
        if (!(fields >> name >> type)) {
            continue;
        }
        // The kernel writes a space in a name as \040, so the line must be split at white space
        // before the name is unescaped. "/dev/sda2 partition 8388604 0 -2" gives /dev/sda2 with
        // isPartition true.
        result.push_back({UnescapeMountField(name), type == "partition"});
    }
    return result;
}

}  // namespace kv
