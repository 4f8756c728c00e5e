/*
 * Reads unsigned decimal text from the left, checking each digit against the limit before adding
 * it, so the value never passes `max`.
 */
#include "decimal.hpp"

Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max)
{
    if (text.empty()) return Error("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return Error("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Error("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // With max 255 and value 25, a digit 6 gives (255-6)/10 = 24, below 25, so 256 is refused;
        // a digit 5 gives 25, which passes.
        if (value > (max - digit) / 10) return Error("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}
