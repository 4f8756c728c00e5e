#include "web/form_body.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD

std::optional<unsigned> hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// "+" is read before the escapes, so "%2B" stays a plus sign.
std::string percent_decode(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto high = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : std::nullopt;
        const auto low = high ? hex_digit(text[i + 2]) : std::nullopt;
        if (low) {
            bytes += static_cast<char>(*high << 4 | *low);
            i += 2;
        } else {
            bytes += text[i] == '+' ? ' ' : text[i];
        }
    }
    return bytes;
}

// What a lead byte asks of the bytes after it; the first of them has its own
// range so that overlong forms, surrogates and values above U+10FFFF fail early.
struct Lead {
    std::size_t continuations;
    unsigned char first_lower = 0x80;
    unsigned char first_upper = 0xBF;
};

std::optional<Lead> lead_of(unsigned char byte)
{
    if (byte < 0x80) return Lead{0};
    if (byte >= 0xC2 && byte <= 0xDF) return Lead{1};
    if (byte == 0xE0) return Lead{2, 0xA0};
    if (byte == 0xED) return Lead{2, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return Lead{2};
    if (byte == 0xF0) return Lead{3, 0x90};
    if (byte == 0xF4) return Lead{3, 0x80, 0x8F};
    if (byte >= 0xF1 && byte <= 0xF3) return Lead{3};
    return std::nullopt;
}

// Each maximal subpart of an invalid sequence becomes one U+FFFD, as browsers
// decode; the byte that broke a sequence starts the next one.
std::string valid_utf8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::optional<Lead> lead = lead_of(bytes[i]);
        std::size_t seen = 0;
        if (lead) {
            unsigned char lower = lead->first_lower, upper = lead->first_upper;
            for (; seen < lead->continuations && i + 1 + seen < bytes.size(); ++seen) {
                const unsigned char next = bytes[i + 1 + seen];
                if (next < lower || next > upper) break;
                lower = 0x80;
                upper = 0xBF;
            }
        }
        if (lead && seen == lead->continuations)
            text += bytes.substr(i, seen + 1);
        else
            text += REPLACEMENT;
        i += 1 + seen;
    }
    return text;
}

std::string decode_text(std::string_view text) { return valid_utf8(percent_decode(text)); }

} // namespace

FormPairs decode_form_body(std::string_view body)
{
    FormPairs pairs;
    while (!body.empty()) {
        const std::string_view pair = body.substr(0, body.find('&'));
        body.remove_prefix(std::min(pair.size() + 1, body.size()));
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? "" : pair.substr(equals + 1);
        pairs.emplace_back(decode_text(key), decode_text(value));
    }
    return pairs;
}
