// Test helper: makes the global configuration from a default file holding
// the given text, replacing any earlier one. Without a user file name the
// configuration has no user layer; the checksum is skipped unless asked for.
#pragma once

#include <memory>
#include <string>

#include "foundation/encryptedinifile.h"
#include "foundation/config.h"

namespace kvtest {

inline void useTestConfig(const std::string& defaultFile, const std::string& defaults,
                          const std::string& userFile = {}, bool checkCRC = false) {
    kv::globalConfig.reset();
    {
        kv::TEncryptedIniFile ini(defaultFile, kv::fmCreate, 0, true);
        ini.SetText(defaults);
        ini.UpdateFile();
    }
    kv::TConfigFiles files;
    files.defaultFileName = defaultFile;
    if (!userFile.empty()) {
        files.userFileName = [userFile] { return userFile; };
    }
    files.skipChecksum = !checkCRC;
    kv::globalConfig = std::make_unique<kv::TConfig>(files);
}

}  // namespace kvtest
