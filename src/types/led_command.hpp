#pragma once
// A link's LED command as the LEDs take it: which key of which panel, in which colour.
#include <cstddef>
#include <optional>

#include "messages.hpp"
#include "velk_leds.hpp"

struct ParsedLedCommand {
    std::size_t key_index;
    PanelId panel;
    LedColour colour;
};

// Nothing for a key outside 1 to 5 or a colour above 3: a destination may send anything.
std::optional<ParsedLedCommand> parse_led_command(const LedCommand& command);
