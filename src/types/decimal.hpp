#pragma once
// Unsigned decimal text as the form and the address check read it.
#include <cstdint>
#include <string_view>

#include "error.hpp"

// At most one leading "+", then one or more digits 0-9 and nothing else; leading
// zeros are fine. Fails with "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target type"
// (value above `max`), whichever the scan from the left meets first.
Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);
