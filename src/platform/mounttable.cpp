#include "platform/mounttable.h"

#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace kv {

std::string UnescapeMountField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            unsigned value = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                const char c = text[i + k];
                if (c < '0' || c > '7') {
                    octal = false;
                    break;
                }
                value = value * 8 + static_cast<unsigned>(c - '0');
            }
            if (octal && value < 256) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

namespace {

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
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint, field;
        if (!(fields >> id >> parent >> devno >> root >> mountPoint)) {
            continue;
        }
        bool separator = false;
        while (fields >> field) {
            if (field == "-") {
                separator = true;
                break;
            }
        }
        TMountEntry entry;
        if (!separator || !(fields >> entry.fsType >> entry.source) ||
            !parseDeviceNumber(devno, entry.device)) {
            continue;
        }
        entry.mountPoint = UnescapeMountField(mountPoint);
        entry.source = UnescapeMountField(entry.source);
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
        result.push_back({UnescapeMountField(name), type == "partition"});
    }
    return result;
}

}  // namespace kv
