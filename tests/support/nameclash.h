// The saved copy of a folder whose files' names clash once made valid for
// saving, as the readers' name-clash fixtures hold them: each file's bytes
// are its own name and a line end, so a saved file tells which file it came
// from.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"

namespace kvtest {

// Expects folder to hold exactly the files named (names as the medium holds
// them), each with its own bytes, under the name its save gives it: a file
// whose valid name is its own name keeps it, and the one whose name had to
// change (a blank, colon or question mark made "_", a parenthesis made a
// bracket) takes "_0001". Of "Case.txt" and "CASE.TXT", both their own
// names, one keeps its name and the other takes "_0001".
inline void ExpectClashesSaved(const std::string& folder, const std::vector<std::string>& names) {
    static const std::map<std::string, std::string> savedAs = {
        {"a b.txt", "a_b_0001.txt"},
        {"a_b.txt", "a_b.txt"},
        {"c:d", "c_d_0001"},
        {"c_d", "c_d"},
        {"p(1).txt", "p[1]_0001.txt"},
        {"p[1].txt", "p[1].txt"},
        {"x y", "x_y_0001"},
        {"x?y", "x_y_0001"},
        {"x_y", "x_y"},
    };
    static const std::map<std::string, std::string> caseNumbered = {{"Case.txt", "Case_0001.txt"},
                                                                    {"CASE.TXT", "CASE_0001.TXT"}};
    std::map<std::string, std::string> saved;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) {
            saved[entry.path().filename().string()] = ReadTextFile(entry.path().string());
        }
    }
    ASSERT_FALSE(error) << folder << ": " << error.message();
    const auto holds = [&](const std::string& file, const std::string& name) {
        const auto it = saved.find(file);
        return it != saved.end() && it->second == name + "\n";
    };
    int ofCase = 0;
    int numberedOfCase = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        if (const auto c = caseNumbered.find(name); c != caseNumbered.end()) {
            const bool numbered = holds(c->second, name);
            ++ofCase;
            numberedOfCase += numbered ? 1 : 0;
            EXPECT_TRUE(holds(name, name) || numbered);
            continue;
        }
        ASSERT_EQ(savedAs.count(name), 1u);
        EXPECT_TRUE(holds(savedAs.at(name), name)) << "not saved as " << savedAs.at(name);
    }
    EXPECT_EQ(numberedOfCase, ofCase > 1 ? 1 : 0) << "of Case.txt and CASE.TXT, not one numbered";
    EXPECT_EQ(saved.size(), names.size()) << "files saved in " << folder;
}

}  // namespace kvtest
