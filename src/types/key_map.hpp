#pragma once
// The key device and the key table shared by the daemon and the utilities.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "messages.hpp"

inline constexpr const char* KEY_DEVICE_PATH = "/dev/input/event0";

// The context over an error of opening KEY_DEVICE_PATH.
std::string key_device_context();

struct KeyRow {
    std::uint16_t code;
    std::uint16_t panel_num;
    std::uint16_t key_number;
};

inline constexpr std::array<KeyRow, 10> KEY_MAP{{
    {4, 1, 5}, {15, 1, 1}, {26, 1, 2}, {3, 1, 3}, {14, 1, 4},
    {25, 2, 1}, {2, 2, 2}, {13, 2, 3}, {24, 2, 4}, {34, 2, 5},
}};

// The fields of an input event that the mapping looks at.
struct KeyInput {
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
};

// Key events only, auto-repeat dropped, codes outside the table dropped.
std::optional<VelkEvent> map_key(const KeyInput& event);

// "VelkEvent { panel_num: 2, key_number: 5, key_pressed: true }"
std::string format_velk_event(const VelkEvent& event);
