/*
 * Calls Format with literal directives and compares the finished text, so padding, precision,
 * digit case and number width are pinned character by character. Misfit calls must throw
 * EConvertError instead of giving text. The tests share only the process-wide C locale, which the
 * last one changes and puts back.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>

#include "foundation/exceptions.h"

using kv::Format;

TEST(Format, PascalDirectivesTable) {
    struct Case {
        std::string got, want;
    };
    // The argument's own width decides the digits: this 32-bit -1 gives eight F's, the int64_t one
    // sixteen.
    const int32_t minusOne = -1;
    // Each row is formatted while the array is built, so an exception from one ends the test
    // before the comparisons.
    const Case cases[] = {
        {Format("[%-8s]", "ab"), "[ab      ]"},
        {Format("[%8s]", "ab"), "[      ab]"},
        {Format("[%3d]", 7), "[  7]"},
        {Format("[%3d]", 12345), "[12345]"},
        {Format("%.2x", 5), "05"},
        {Format("%x", 255), "FF"},
        {Format("%x", minusOne), "FFFFFFFF"},
        {Format("%x", int64_t{-1}), "FFFFFFFFFFFFFFFF"},
        {Format("%.8x", 0xABCu), "00000ABC"},
        {Format("%.2f", 2.5), "2.50"},
        {Format("%f", 2.5), "2.50"},
        {Format("%.0f", 2.5), "2"},
        {Format("%.2f", 1023.999), "1024.00"},
        {Format("%.3d", -5), "-005"},
        {Format("%u", minusOne), "4294967295"},
        {Format("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
        {Format("100%%"), "100%"},
        {Format("%s", 'c'), "c"},
        {Format("%.2s", "abcdef"), "ab"},
        {Format("%1:s %0:s", "a", "b"), "b a"},
        {Format("%*d|", 4, 7), "   7|"},
        {Format("%n", 1234567.5), "1,234,567.50"},
        {Format("%e", 1234.5), "1.23450000000000E+003"},
        {Format("%p", reinterpret_cast<const void*>(uintptr_t{0xAB})), "00000000000000AB"},
        {Format("%s", std::string("x%sy")), "x%sy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Format, BadDirectivesRaiseConvertError) {
    EXPECT_THROW(Format("%d", "text"), kv::EConvertError);
    EXPECT_THROW(Format("%s"), kv::EConvertError);
    EXPECT_THROW(Format("%s %s", "one"), kv::EConvertError);
    // An integer is not converted for a floating-point directive.
    EXPECT_THROW(Format("%f", 3), kv::EConvertError);
    EXPECT_THROW(Format("%n"), kv::EConvertError);
    EXPECT_THROW(Format("%q", 1), kv::EConvertError);
    EXPECT_THROW(Format("trailing %"), kv::EConvertError);
    EXPECT_THROW(Format("%5:s", "a"), kv::EConvertError);
    EXPECT_THROW(Format("%p", 12), kv::EConvertError);
}

TEST(Format, IndependentOfTheCLocale) {
    // A desktop toolkit switches the C locale to the user's; numbers in logs
    // and texts must not change with it.
    const char* old = std::setlocale(LC_ALL, nullptr);
    // A later setlocale call may overwrite the string behind the pointer, hence the copy.
    std::string saved = old ? old : "C";
    // A null result means the locale is not installed and nothing changed.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        std::setlocale(LC_ALL, "C.UTF-8");
    }
    EXPECT_EQ(Format("%.2f", 2.5), "2.50");
    EXPECT_EQ(Format("%n", 1234.5), "1,234.50");
    std::setlocale(LC_ALL, saved.c_str());
}
