// The 64-bit spin edit: integers up to 2^60, no change event for the same value.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "dialogs/spin64.h"

namespace test_spin64 {

namespace {

TEST(SpinEdit64, DefaultsLargeValuesAndChangeEvents) {
    kv::TSpinEdit64 spin;
    EXPECT_EQ(spin.decimals(), 0);
    EXPECT_EQ(spin.MinValue(), 0);
    EXPECT_EQ(spin.MaxValue(), 100);
    EXPECT_EQ(spin.Increment(), 1);
    EXPECT_EQ(spin.Value(), 0);

    const int64_t max = int64_t{1} << 60;
    spin.SetMaxValue(max);
    EXPECT_EQ(spin.MaxValue(), max);
    QSignalSpy changes(&spin, &QDoubleSpinBox::valueChanged);
    spin.SetValue(int64_t{1} << 40);
    EXPECT_EQ(spin.Value(), int64_t{1} << 40);
    EXPECT_EQ(spin.text(), "1099511627776");
    spin.SetValue(int64_t{1} << 40);
    EXPECT_EQ(changes.count(), 1);
    // Beyond 2^53 the value is held to the precision of a double.
    spin.SetValue((int64_t{1} << 53) + 1);
    EXPECT_EQ(spin.Value(), int64_t{1} << 53);
}

}  // namespace

namespace {

// What the user types reaches the value exactly, also at 2^60.
TEST(SpinEdit64, TypedValuesAreExact) {
    kv::TSpinEdit64 spin;
    const int64_t max = int64_t{1} << 60;
    spin.SetMaxValue(max);
    for (const int64_t typed : {int64_t{999999999}, max}) {
        spin.selectAll();
        QTest::keyClicks(&spin, QString::number(typed));
        QTest::keyClick(&spin, Qt::Key_Return);
        EXPECT_EQ(spin.Value(), typed);
    }
}

}  // namespace

}  // namespace test_spin64
