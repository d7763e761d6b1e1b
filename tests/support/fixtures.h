// Unpacks a compressed fixture of tests/fixtures/<folder>/ into a temporary
// folder and checks it against the folder's MANIFEST ("name size md5" lines),
// so a fixture that was regenerated without its manifest, or cut short, is
// caught before any test reads it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/tempdir.h"

namespace kvtest {

inline std::string FixturePath(const std::string& folder, const std::string& name) {
    return std::string(KV_FIXTURE_DIR) + "/" + folder + "/" + name;
}

// The whole text of a file of the fixture folder (tool listings).
inline std::string FixtureText(const std::string& folder, const std::string& name) {
    std::ifstream in(FixturePath(folder, name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The size the manifest gives for name; -1 when it lists no such file.
inline int64_t ManifestSize(const std::string& folder, const std::string& name) {
    std::istringstream lines(FixtureText(folder, "MANIFEST"));
    std::string file, md5;
    int64_t size = 0;
    while (lines >> file >> size >> md5) {
        if (file == name) {
            return size;
        }
    }
    return -1;
}

// Unpacks folder/name.xz to dir/name; the path, or "" after a failed check.
inline std::string UnpackFixture(const std::string& folder, const std::string& name,
                                 const TTempDir& dir) {
    const std::string target = dir.file(name);
    if (!UnpackXz(FixturePath(folder, name + ".xz"), target)) {
        ADD_FAILURE() << "cannot unpack " << folder << "/" << name << ".xz";
        return "";
    }
    const int64_t expected = ManifestSize(folder, name);
    const auto actual = static_cast<int64_t>(std::filesystem::file_size(target));
    if (expected != actual) {
        ADD_FAILURE() << folder << "/" << name << ": " << actual << " bytes, manifest says "
                      << expected;
        return "";
    }
    return target;
}

}  // namespace kvtest
