// Unpacks a compressed fixture of tests/fixtures/<folder>/ into a temporary
// folder and checks it against the folder's MANIFEST ("name size md5" lines),
// so a fixture that was regenerated without its manifest, or cut short, is
// caught before any test reads it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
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

// Where a fixture script laid each file on its image, from its listing of
// "name first-byte size" lines: name -> {first byte, size}.
inline std::map<std::string, std::pair<int64_t, int64_t>> FixtureLayout(const std::string& folder,
                                                                        const std::string& name) {
    std::map<std::string, std::pair<int64_t, int64_t>> placed;
    std::istringstream lines(FixtureText(folder, name));
    std::string file;
    int64_t at = 0;
    int64_t size = 0;
    while (lines >> file >> at >> size) {
        placed[file] = {at, size};
    }
    return placed;
}

// The tab-separated rows of a tool listing of the fixture folder that have
// exactly fieldCount fields (headers and blank lines have fewer).
inline std::vector<std::vector<std::string>> FixtureRows(const std::string& folder,
                                                         const std::string& name,
                                                         size_t fieldCount) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(FixtureText(folder, name));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t')) {
            fields.push_back(field);
        }
        if (fields.size() == fieldCount) {
            rows.push_back(std::move(fields));
        }
    }
    return rows;
}

// The "key=value" lines of a file of the fixture folder.
inline std::map<std::string, std::string> FixtureKeyValues(const std::string& folder,
                                                           const std::string& name) {
    std::map<std::string, std::string> values;
    std::istringstream lines(FixtureText(folder, name));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return values;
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
