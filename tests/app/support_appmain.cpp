// main of the program's tests: the user's home is a private temporary
// folder, so no test reads or writes the real user's files, and the
// QApplication exists for every test (Qt's offscreen platform by default).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>

#include "foundation/environment.h"
#include "support/sourcefilter.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!kvtest::KeepOnlyTestsOfSource()) {
        return 2;
    }
    char pattern[] = "/tmp/kvapptestXXXXXX";
    const char* home = mkdtemp(pattern);
    if (home == nullptr) {
        return 2;
    }
    setenv("HOME", home, 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    kv::InitGlobalOSVars(false);
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    kv::ResetGlobalOSVars();
    std::filesystem::remove_all(home);
    return result;
}
