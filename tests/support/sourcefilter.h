// A test program built from many test sources can run the tests of one of
// them alone: KV_TEST_SOURCE names the source file (its name, such as
// test_wizard.cpp), and every test defined in another file is left out.
// The folders whose sources leave state in their process (the language
// loaded, the settings read) are compiled into one program yet run as one
// process per source this way (kv_add_tests ... ISOLATED). A filter given
// with --gtest_filter still applies on top of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace kvtest {

// Call after InitGoogleTest. Without KV_TEST_SOURCE, nothing changes. Returns
// false, after saying why on stderr, when the program holds no test of that
// source (a wrong name would otherwise pass without running anything) or
// when one of its tests has the full name of a test of another source (the
// filter, which goes by names, could not keep them apart).
inline bool KeepOnlyTestsOfSource() {
    const char* source = std::getenv("KV_TEST_SOURCE");
    if (source == nullptr || *source == '\0') {
        return true;
    }
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    std::set<std::string> own;
    std::set<std::string> others;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo& test = *suite.GetTestInfo(j);
            std::string name = std::string(test.test_suite_name()) + "." + test.name();
            const bool mine = std::filesystem::path(test.file()).filename() == source;
            (mine ? own : others).insert(std::move(name));
        }
    }
    if (own.empty()) {
        std::fprintf(stderr, "KV_TEST_SOURCE=%s: no test of this program is defined there\n",
                     source);
        return false;
    }
    for (const std::string& name : own) {
        if (others.count(name) != 0) {
            std::fprintf(stderr,
                         "KV_TEST_SOURCE=%s: the test %s is also defined in another source\n",
                         source, name.c_str());
            return false;
        }
    }
    if (others.empty()) {
        return true;
    }
    // "POSITIVE-NEGATIVE": the other sources' tests join the negative part.
    std::string filter = GTEST_FLAG_GET(filter);
    const size_t dash = filter.find('-');
    std::string positive = filter.substr(0, dash);
    std::string negative = dash == std::string::npos ? "" : filter.substr(dash + 1);
    if (positive.empty()) {
        positive = "*";
    }
    for (const std::string& name : others) {
        negative += negative.empty() ? name : ":" + name;
    }
    GTEST_FLAG_SET(filter, positive + "-" + negative);
    return true;
}

}  // namespace kvtest
