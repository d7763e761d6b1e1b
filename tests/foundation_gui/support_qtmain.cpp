// main of the desktop tests: the QApplication exists for every test. The
// tests never need a real display; Qt's offscreen platform is the default
// (also when the test list is read at build time).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "support/sourcefilter.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!kvtest::KeepOnlyTestsOfSource()) {
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
