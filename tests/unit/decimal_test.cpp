/*
 * Checks parse_decimal against a table of text, upper bound and expected outcome, where a success
 * must give the value and a failure must report one of three exact messages. The rows show that
 * one leading plus and leading zeros are accepted, while a minus, a doubled sign and spaces are
 * not. They also show that the bound is inclusive.
 */
#include <gtest/gtest.h>

#include <limits>

#include "decimal.hpp"

TEST(ParseDecimal, TableOfCases)
{
    constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
    const std::string empty = "cannot parse integer from empty string";
    const std::string digit = "invalid digit found in string";
    const std::string large = "number too large to fit in target type";
    // A row with an empty error must parse to value; a row with a message must fail with that
    // report, and its value is ignored.
    const struct {
        std::string_view text;
        std::uint64_t max;
        std::uint64_t value;
        std::string error;
    } cases[] = {
        {"0", 65535, 0, ""},
        {"+80", 65535, 80, ""},
        {"080", 65535, 80, ""},
        {"65535", 65535, 65535, ""},
        {"18446744073709551615", u64_max, u64_max, ""},
        {"", 65535, 0, empty},
        {"+", 65535, 0, digit},
        {"-", 65535, 0, digit},
        {"-1", 65535, 0, digit},
        {"++1", 65535, 0, digit},
        {" 1", 65535, 0, digit},
        {"1 ", 65535, 0, digit},
        {"08x", 65535, 0, digit},
        {"65536", 65535, 0, large},
        {"18446744073709551616", u64_max, 0, large},
        // The scan stops at the first fault from the left.
        {"7x0000", 65535, 0, digit},
        {"700000x", 65535, 0, large},
    };
    // ASSERT ends the test at the first row whose success flag is wrong, so *got is only read from
    // a successful result.
    for (const auto& c : cases) {
        Result<std::uint64_t> got = parse_decimal(c.text, c.max);
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.text;
            EXPECT_EQ(*got, c.value) << c.text;
        } else {
            ASSERT_FALSE(got.ok()) << c.text;
            EXPECT_EQ(got.error().report(), c.error) << c.text;
        }
    }
}
