#include "web/settings_form.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>

#include "decimal.hpp"
#include "panel_error.hpp"
#include "vgpi_api.hpp"

namespace {

constexpr std::array<std::string_view, 7> FIELDS{
    "btn", "dst_adr_1", "dst_port_1", "enabled_1", "dst_adr_2", "dst_port_2", "enabled_2",
};
constexpr int BTN = 0, DST_ADR_1 = 1, DST_PORT_1 = 2, ENABLED_1 = 3, DST_ADR_2 = 4, DST_PORT_2 = 5, ENABLED_2 = 6;
constexpr int OTHER = 7;
// An address is stored and shown on every page as typed: leading zeros must not make it huge.
constexpr std::size_t ADDRESS_LIMIT = 64;

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

// A flag is an unsigned 32-bit number; any value but zero sets it.
Status read_flag(std::string_view value, bool& flag)
{
    Result<std::uint64_t> number = parse_decimal(value, std::numeric_limits<std::uint64_t>::max());
    if (!number) return std::move(number).error();
    if (*number > std::numeric_limits<std::uint32_t>::max())
        return Error("invalid value: integer " + quoted(std::to_string(*number)) + ", expected u32");
    flag = *number != 0;
    return {};
}

Status store(SettingsForm& form, int id, const std::string& value)
{
    switch (id) {
    case BTN: form.btn = value; break;
    case DST_ADR_1: form.dst_adr_1 = value; break;
    case DST_PORT_1: form.dst_port_1 = value; break;
    case ENABLED_1: return read_flag(value, form.enabled_1);
    case DST_ADR_2: form.dst_adr_2 = value; break;
    case DST_PORT_2: form.dst_port_2 = value; break;
    case ENABLED_2: return read_flag(value, form.enabled_2);
    }
    return {};
}

} // namespace

int settings_form_field(std::string_view key)
{
    for (int id = 0; id < OTHER; ++id)
        if (FIELDS[id] == key) return id;
    return OTHER;
}

Result<SettingsForm> read_settings_form(const FormPairs& pairs)
{
    SettingsForm form;
    std::bitset<OTHER> present;
    for (const auto& [key, value] : pairs) {
        const int id = settings_form_field(key);
        if (id == OTHER) continue;
        if (present[id]) return Error("duplicate field " + quoted(key));
        present[id] = true;
        if (Status stored = store(form, id, value); !stored) return std::move(stored).error();
    }
    for (int id : {BTN, DST_ADR_1, DST_PORT_1, DST_ADR_2, DST_PORT_2})
        if (!present[id]) return Error("missing field " + quoted(FIELDS[id]));
    return form;
}

Result<Config> validate_settings(SettingsForm form)
{
    for (const std::string* address : {&form.dst_adr_1, &form.dst_adr_2}) {
        if (address->size() > ADDRESS_LIMIT)
            return Error(PanelError::ip("Wrong number of characters")).context("Bad destination ip-address");
        if (auto octets = parse_ipv4(*address); !octets)
            return std::move(octets).error().context("Bad destination ip-address");
    }
    Result<std::uint64_t> port_1 = parse_decimal(form.dst_port_1, 65535);
    if (!port_1) return std::move(port_1).error().context("Bad destination port 1");
    Result<std::uint64_t> port_2 = parse_decimal(form.dst_port_2, 65535);
    if (!port_2) return std::move(port_2).error().context("Bad destination port 2");
    return Config{{static_cast<std::uint16_t>(*port_1), std::move(form.dst_adr_1), form.enabled_1},
                  {static_cast<std::uint16_t>(*port_2), std::move(form.dst_adr_2), form.enabled_2}};
}
