#pragma once
// The raw input record of the 32-bit ARM kernel, as read from the key device.
#include <cstddef>
#include <cstdint>
#include <span>

#include "error.hpp"

struct InputEvent {
    std::uint32_t tv_sec;
    std::uint32_t tv_usec;
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
    bool operator==(const InputEvent&) const = default;
};

// The record's size on the device; the host's own struct input_event is larger.
inline constexpr std::size_t INPUT_EVENT_SIZE = 16;

// Little-endian fields in record order; a buffer shorter than a record is the Kbd error
// "Failed conversion to int".
Result<InputEvent> parse_input_event(std::span<const std::uint8_t> buffer);
