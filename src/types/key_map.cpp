/*
 * Maps raw key input to panel and key numbers through KEY_MAP and renders the result as text.
 */
#include "key_map.hpp"

namespace {
constexpr std::uint16_t EV_KEY_TYPE = 1;
constexpr std::int32_t AUTO_REPEAT = 2;
} // namespace

std::string key_device_context() { return std::string("Bad path to switches: '") + KEY_DEVICE_PATH + "'"; }

std::optional<VelkEvent> map_key(const KeyInput& event)
{
    // Only key events pass, and of their values, auto-repeat is dropped, so presses and releases
    // reach the table.
    if (event.type != EV_KEY_TYPE || event.value == AUTO_REPEAT) return std::nullopt;
    for (const KeyRow& row : KEY_MAP)
        if (row.code == event.code) return VelkEvent{row.panel_num, row.key_number, event.value > 0};
    return std::nullopt;
}

std::string format_velk_event(const VelkEvent& event)
{
    return "VelkEvent { panel_num: " + std::to_string(event.panel_num) +
           ", key_number: " + std::to_string(event.key_number) +
           ", key_pressed: " + (event.key_pressed ? "true" : "false") + " }";
}
