/*
 * Validates a link's LED command and turns its 1-based key into a 0-based index.
 */
#include "led_command.hpp"

std::optional<ParsedLedCommand> parse_led_command(const LedCommand& command)
{
    if (command.key < 1 || command.key > KEYS_PER_PANEL) return std::nullopt;
    if (command.colour > 3) return std::nullopt;
    // Colours 0 to 3 are cast straight to LedColour: key 5 with colour 2 gives index 4 and colour
    // 2.
    return ParsedLedCommand{command.key - 1u, command.panel, static_cast<LedColour>(command.colour)};
}
