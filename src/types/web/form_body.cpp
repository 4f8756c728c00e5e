#include "web/form_body.hpp"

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

} // namespace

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

// Decoded bytes gathered into pieces, handed to the key or the value of the pair being read.
class FormDecoder::Output {
public:
    Output(FormSink& sink, const bool& in_value) : sink_(sink), in_value_(in_value) {}

    void add(char c)
    {
        if (size_ == sizeof bytes_) flush();
        bytes_[size_++] = c;
    }

    void flush()
    {
        if (size_ == 0) return;
        const std::string_view piece(bytes_, size_);
        in_value_ ? sink_.value(piece) : sink_.key(piece);
        size_ = 0;
    }

private:
    FormSink& sink_;
    const bool& in_value_;
    char bytes_[256];
    std::size_t size_ = 0;
};

// "+" is read before the escapes, so "%2B" stays a plus sign.
void FormDecoder::take(char c, Output& out)
{
    if (escape_size_ == 0) {
        if (c == '%') escape_[escape_size_++] = c;
        else out.add(c == '+' ? ' ' : c);
        return;
    }
    const std::optional<unsigned> digit = hex_digit(c);
    if (!digit) {
        flush_escape(out);
        take(c, out);
    } else if (escape_size_ == 1) {
        escape_[escape_size_++] = c;
    } else {
        out.add(static_cast<char>(*hex_digit(escape_[1]) << 4 | *digit));
        escape_size_ = 0;
    }
}

// An escape without its two hex digits stays as it came.
void FormDecoder::flush_escape(Output& out)
{
    for (std::size_t i = 0; i < escape_size_; ++i) out.add(escape_[i]);
    escape_size_ = 0;
}

void FormDecoder::put(std::string_view body, FormSink& sink)
{
    Output out(sink, in_value_);
    for (const char c : body) {
        if (c == '&') {
            flush_escape(out);
            out.flush();
            if (in_pair_) sink.pair_end();
            in_pair_ = in_value_ = false;
            continue;
        }
        in_pair_ = true;
        if (c == '=' && !in_value_) {
            flush_escape(out);
            out.flush();
            in_value_ = true;
            continue;
        }
        take(c, out);
    }
    out.flush();
}

void FormDecoder::finish(FormSink& sink)
{
    put("&", sink);
}
