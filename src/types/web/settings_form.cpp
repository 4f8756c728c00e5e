/*
 * Reads a posted settings form pair by pair into a SettingsForm, then checks it into a Config. The
 * decoder calls key, value and pair_end for each pair. field() maps the key to an index 0..6
 * shared by FIELDS, SettingsForm and present_, or to 7 for any other key, whose value is dropped.
 * pair_end stores the kept bytes, and the first failure sticks in failure_, so later input is only
 * skipped. finish reports that failure or a missing text field; validate_settings checks addresses
 * and ports, and shown_again trims the texts for showing the form again.
 */
#include "web/settings_form.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "decimal.hpp"
#include "panel_error.hpp"
#include "vgpi_api.hpp"

namespace {

// The order must match the ids below and SettingsForm's members, because present_ and store use
// the same ids.
constexpr std::array<std::string_view, 7> FIELDS{
    "btn", "dst_adr_1", "dst_port_1", "enabled_1", "dst_adr_2", "dst_port_2", "enabled_2",
};
constexpr int BTN = 0, DST_ADR_1 = 1, DST_PORT_1 = 2, ENABLED_1 = 3, DST_ADR_2 = 4, DST_PORT_2 = 5, ENABLED_2 = 6;
constexpr int OTHER = 7;
// This is the length of "dst_port_1" and the other longest names. A key is kept to 11 bytes, so
// any longer key, cut there, still differs from every name.
constexpr std::size_t LONGEST_KEY = 10;
// Decoded bytes kept of a text: as U+FFFD is longer than the byte it replaces, a text cut here is
// still past FORM_TEXT_LIMIT once made valid and cut at a character's end.
constexpr std::size_t TEXT_KEPT = FORM_TEXT_LIMIT + 4;
// Of a flag with its leading zeros taken as one: "+", "0" and 21 digits overflow 64 bits, so
// what is cut off cannot change the outcome.
constexpr std::size_t FLAG_KEPT = 24;

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

bool is_flag(int id) { return id == ENABLED_1 || id == ENABLED_2; }

// A flag is an unsigned 32-bit number; any value but zero sets it.
Status read_flag(std::string_view value, bool& flag)
{
    // The value is read against the 64-bit bound first so that a value too big for u32 can be
    // quoted. For example, "4294967296" gives "invalid value: integer `4294967296`, expected u32".
    Result<std::uint64_t> number = parse_decimal(value, std::numeric_limits<std::uint64_t>::max());
    if (!number) return std::move(number).error();
    if (*number > std::numeric_limits<std::uint32_t>::max())
        return Error("invalid value: integer " + quoted(std::to_string(*number)) + ", expected u32");
    flag = *number != 0;
    return {};
}

// Cuts valid UTF-8 at the last character's end within `limit` bytes.
void cut(std::string& text, std::size_t limit)
{
    // Backs up over continuation bytes (10xxxxxx) from `limit`. With limit 64 and a two-byte
    // character starting at byte 63, that character is dropped whole and the text ends at 63.
    // Valid UTF-8 needs at most three steps back.
    if (text.size() <= limit) return;
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    text.resize(limit);
}

std::string text_of(std::string_view bytes)
{
    std::string text = valid_utf8(bytes);
    cut(text, TEXT_KEPT);
    return text;
}

Status store(SettingsForm& form, int id, std::string_view value)
{
    switch (id) {
    // Text fields go through text_of, and the two flags through read_flag. OTHER never arrives
    // here, because pair_end filters it out.
    case BTN: form.btn = text_of(value); break;
    case DST_ADR_1: form.dst_adr_1 = text_of(value); break;
    case DST_PORT_1: form.dst_port_1 = text_of(value); break;
    case ENABLED_1: return read_flag(value, form.enabled_1);
    case DST_ADR_2: form.dst_adr_2 = text_of(value); break;
    case DST_PORT_2: form.dst_port_2 = text_of(value); break;
    case ENABLED_2: return read_flag(value, form.enabled_2);
    }
    return {};
}

Result<std::uint64_t> read_port(std::string_view text)
{
    // The length is checked first, so an overlong port gets this message before any number
    // parsing.
    if (text.size() > FORM_TEXT_LIMIT) return Error("too many characters");
    return parse_decimal(text, 65535);
}

} // namespace

int settings_form_field(std::string_view key)
{
    for (int id = 0; id < OTHER; ++id)
        if (FIELDS[id] == key) return id;
    return OTHER;
}

void SettingsFormReader::key(std::string_view bytes)
{
    // Appends only the room left under 11 bytes. With 9 bytes kept and a 5-byte chunk, 2 bytes are
    // added; once 11 are kept, nothing is added.
    key_.append(bytes.substr(0, LONGEST_KEY + 1 - std::min(key_.size(), LONGEST_KEY + 1)));
}

int SettingsFormReader::field()
{
    // The field is looked up once per pair and cached until pair_end resets it. A pair that ends
    // without any value is looked up there.
    if (!field_) field_ = settings_form_field(key_);
    return *field_;
}

void SettingsFormReader::value(std::string_view bytes)
{
    const int id = field();
    // Unknown keys, and every value after the first failure, are dropped unread.
    if (id == OTHER || !failure_) return;
    if (!is_flag(id)) {
        value_.append(bytes.substr(0, TEXT_KEPT - std::min(value_.size(), TEXT_KEPT)));
        return;
    }
    for (const char c : bytes) {
        // Leading zeros collapse to one: "0007" is kept as "07" and "+000" as "+0", so any number
        // of them fits in FLAG_KEPT.
        if (c == '0' && (value_ == "0" || value_ == "+0")) continue;
        if (value_.size() < FLAG_KEPT) value_ += c;
    }
}

void SettingsFormReader::pair_end()
{
    const int id = field();
    if (id != OTHER && failure_) {
        // A repeated known key fails even if the values agree. present_ is set either way, and the
        // sticky failure stops every later pair.
        if (present_[id])
            failure_ = Error("duplicate field " + quoted(FIELDS[id]));
        else
            failure_ = store(form_, id, value_);
        present_[id] = true;
    }
    // Cleared for the next pair whether or not the value was stored.
    key_.clear();
    field_.reset();
    value_.clear();
}

Result<SettingsForm> SettingsFormReader::finish()
{
    decoder_.finish(*this);
    if (!failure_) return std::move(failure_).error();
    // The flags are not required; a flag absent from the body stays false.
    for (int id : {BTN, DST_ADR_1, DST_PORT_1, DST_ADR_2, DST_PORT_2})
        if (!present_[id]) return Error("missing field " + quoted(FIELDS[id]));
    return std::move(form_);
}

Result<Config> validate_settings(SettingsForm form)
{
    // Each address is length-checked before parse_ipv4 sees it. The first failing address ends the
    // check, so a port error shows only when both addresses pass.
    for (const std::string* address : {&form.dst_adr_1, &form.dst_adr_2}) {
        if (address->size() > FORM_TEXT_LIMIT)
            return Error(PanelError::ip("Wrong number of characters")).context("Bad destination ip-address");
        if (auto octets = parse_ipv4(*address); !octets)
            return std::move(octets).error().context("Bad destination ip-address");
    }
    Result<std::uint64_t> port_1 = read_port(form.dst_port_1);
    if (!port_1) return std::move(port_1).error().context("Bad destination port 1");
    Result<std::uint64_t> port_2 = read_port(form.dst_port_2);
    if (!port_2) return std::move(port_2).error().context("Bad destination port 2");
    // Both ports passed the 65535 bound, so the casts to 16 bits keep every value.
    return Config{{static_cast<std::uint16_t>(*port_1), std::move(form.dst_adr_1), form.enabled_1},
                  {static_cast<std::uint16_t>(*port_2), std::move(form.dst_adr_2), form.enabled_2}};
}

SettingsForm shown_again(SettingsForm form)
{
    // btn is left as read, and the flags need no cut.
    for (std::string* text : {&form.dst_adr_1, &form.dst_port_1, &form.dst_adr_2, &form.dst_port_2})
        cut(*text, FORM_TEXT_LIMIT);
    return form;
}
