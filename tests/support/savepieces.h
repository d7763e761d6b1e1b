// What a save stopped midway leaves in a folder, and a save made as root on
// a user's behalf in a process of its own (the user a run works for is read
// once per process, from SUDO_UID and SUDO_GID).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/savefolders.h"

namespace kvtest {

// The names in folder of the pieces a save writes files into before they
// get their names (".NAME.kvpart-XXXXXX").
inline std::vector<std::string> SavePieces(const std::string& folder) {
    std::vector<std::string> pieces;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".kvpart-") != std::string::npos) {
            pieces.push_back(name);
        }
    }
    return pieces;
}

// The files the process pid writes into folder unnamed, not linked in yet
// (a file system that takes them gets no piece name): their entries in
// /proc ("/proc/PID/fd/N"), whose target names the folder and the inode.
inline std::vector<std::string> UnnamedFilesIn(const std::string& folder, pid_t pid = ::getpid()) {
    std::vector<std::string> files;
    const std::string prefix = std::filesystem::weakly_canonical(folder).string() + "/#";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(prefix, 0) == 0 &&
            target.find('/', prefix.size()) == std::string::npos) {
            files.push_back(entry.path().string());
        }
    }
    return files;
}

// Whether a save into folder makes its files unnamed (linked in once whole),
// so that a stop leaves nothing of them, where other destinations keep a
// piece beside each name.
inline bool SavesUnnamed(const std::string& folder) {
    const kv::TSaveFolderRef opened = kv::OpenSaveDestination(folder, false);
    return opened && opened->takesUnnamedFiles();
}

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNoGroupGid = 65534;

// Whether path belongs to the user nobody and the group nogroup.
inline bool OwnedByNobody(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == kNobodyUid && st.st_gid == kNoGroupGid;
}

// For a test's EXPECT_EXIT in the "threadsafe" style, which runs the test
// again in a new process of the test program up to it: saves as root for
// the user nobody, as sudo tells it, and ends the process with 0 when check
// passes after it. That process's own temporary folder goes first.
[[noreturn]] inline void SaveForNobodyAndExit(const std::function<void()>& save,
                                              const std::function<bool()>& check,
                                              const std::string& temporaryFolder) {
    ::setenv("SUDO_UID", "65534", 1);
    ::setenv("SUDO_GID", "65534", 1);
    save();
    const bool passed = check();
    std::error_code error;
    std::filesystem::remove_all(temporaryFolder, error);
    std::_Exit(passed ? 0 : 1);
}

// Sets the death-test style to "threadsafe" for the life of the object.
class TFreshProcessDeathTests {
public:
    TFreshProcessDeathTests() : saved_(GTEST_FLAG_GET(death_test_style)) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    ~TFreshProcessDeathTests() { GTEST_FLAG_SET(death_test_style, saved_); }
    TFreshProcessDeathTests(const TFreshProcessDeathTests&) = delete;
    TFreshProcessDeathTests& operator=(const TFreshProcessDeathTests&) = delete;

private:
    std::string saved_;
};

}  // namespace kvtest
