// The settings files: the sealed default configuration (scrambled, with its
// content checksum), the plain setup file and the user file, read as the
// program's layered configuration, and a disk's bad-block list as the options
// window loads it. The input holds up to four files: the default one first,
// then "--kvfile setup.ini", "--kvfile user.ini" and "--kvfile badblocks.txt".
#include <string>
#include <vector>

#include "disks/disks.h"
#include "foundation/config.h"
#include "foundation/encryptedinifile.h"
#include "foundation/exceptions.h"
#include "support/fuzzenv.h"

namespace {

// Every value the files name, read through each of the configuration's
// conversions, as the program's settings readers do.
void readEverything(kv::TConfig& config, const kv::TMemIniFile& names) {
    for (const std::string& section : names.ReadSections()) {
        for (const std::string& key : names.ReadSection(section)) {
            const kv::TConfigValue value = config.getValue(section, key, "");
            try {
                (void)value.asBool();
            } catch (const kv::EConvertError&) {
            }
            try {
                (void)value.asInt64();
            } catch (const kv::EConvertError&) {
            }
            (void)config.getInt64(section, key, -1);
        }
    }
}

// The list as loaded, then written out and read back as the page's Save and
// Load do.
void readBadBlockList(const std::string& path) {
    kv::TBadBlockMan list(nullptr);
    list.loadFromFile(path);
    (void)list.isBadBlock(0);
    int64_t start = 0;
    int64_t stop = 1 << 20;
    (void)list.splitAtBadRanges(start, stop, 0, 1 << 20);
    list.saveToFile(path);
    list.loadFromFile(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    kvfuzz::ClearScratchFolder();
    kv::TConfigFiles files;
    std::string allText;
    for (const auto& [name, content] : kvfuzz::SplitFiles(data, size, "default.ini")) {
        const std::string path = kvfuzz::WriteScratchFile(
            name, reinterpret_cast<const uint8_t*>(content.data()), content.size());
        if (name == "default.ini") {
            files.defaultFileName = path;
        } else if (name == "setup.ini") {
            files.setupFileName = path;
        } else if (name == "user.ini") {
            files.userFileName = [path] { return path; };
        } else if (name == "badblocks.txt") {
            readBadBlockList(path);
        }
        allText.append(content).append("\n");
    }
    {
        kv::TConfig config(files);
        (void)config.checkDefaultConfigCRC();
        // The names to look up come from the plain texts and from the
        // default file as the configuration itself decodes it.
        readEverything(config, kv::TMemIniFile(allText));
        if (!files.defaultFileName.empty()) {
            kv::TEncryptedIniFile sealed(files.defaultFileName, kv::fmOpenRead, 0, true);
            uint16_t sum = 0;
            (void)sealed.ContentChecksum(sum);
            readEverything(config, sealed);
        }
    }
    return 0;
}
