// Read access to a disk the user may not read, as the tests set it up on a
// machine without polkit: pkexec's stand-in (pkexec/stand_in_pkexec.cpp)
// installed in a folder of its own, and the node's ACL entries to compare
// before and after. A program that includes this calls
// kv_test_uses_stand_in_pkexec() in its CMakeLists.txt.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <system_error>

#include "support/files.h"
#include "support/tempdir.h"

namespace kvtest {

// Copies the stand-in to folder/pkexec (the folder made), setuid root and
// runnable by the group alone (root runs it all the same); it notes each
// request in folder/calls, a line each: the program it ran and its argument.
// False, with the failed step reported, when the machine refuses a step.
inline bool InstallStandInPkexec(const std::string& folder, gid_t group) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::string pkexec = folder + "/pkexec";
    if (!std::filesystem::copy_file(KV_STAND_IN_PKEXEC, pkexec, error)) {
        ADD_FAILURE() << "cannot copy the stand-in to " << pkexec << ": " << error.message();
        return false;
    }
    const int owner = ::chown(pkexec.c_str(), 0, group);
    const int mode = ::chmod(pkexec.c_str(), 04750);
    const int folderMode = ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(owner, 0);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(folderMode, 0);
    return owner == 0 && mode == 0 && folderMode == 0;
}

// The entries for named users in the node's access control list.
inline std::string NamedUserEntries(const std::string& node, const TTempDir& dir) {
    std::string output;
    RunToolOutput("getfacl", {"-n", "-p", node}, dir.file("getfacl.out"), output);
    std::string named;
    const std::regex entry(R"(^user:[^:]+:.*$)", std::regex::multiline);
    for (auto it = std::sregex_iterator(output.begin(), output.end(), entry);
         it != std::sregex_iterator(); ++it) {
        named += it->str() + "\n";
    }
    return named;
}

}  // namespace kvtest
