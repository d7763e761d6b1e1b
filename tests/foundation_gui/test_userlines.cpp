// The lines a window's own log view shows: no internal names.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation_gui/userlines.h"

namespace kv::test {
namespace {

// Checks what LineForUser makes of a log line: nullopt keeps the line out of the window, a string
// is the text shown there.
TEST(LineForUser, StepsAreLeftToTheLogAndPrefixesDropped) {
    struct Case {
        const char* line;
        std::optional<std::string> shown;
    };
    // A name with a method, as in TDisk.close, drops the line even behind a prefix. Plain class
    // names before " > " are stripped one after another, two of them in the read error line. A
    // lone T is not taken for one, and an empty line is shown empty, not dropped.
    const Case cases[] = {
        {"TFormSMART.SetDisk: disk.name=X ; devicePath=; disk.ParentBaseBlock=0", std::nullopt},
        {"TPartition > TDisk.close sdb1 FLockCount 4", std::nullopt},
        {"TMacSMART > /dev/sda is a partition", "/dev/sda is a partition"},
        {"TRAIDDisk > TPartition > read error at block 12", "read error at block 12"},
        {"SMART information for drive \"sda\"", "SMART information for drive \"sda\""},
        {"Note: Attributes with a red background ...",
         "Note: Attributes with a red background ..."},
        // Words that only look like names stay.
        {"The disk is fine.", "The disk is fine."},
        {"To go on, press OK", "To go on, press OK"},
        {"T > x", "T > x"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LineForUser(c.line), c.shown) << c.line;
    }
}

}  // namespace
}  // namespace kv::test
