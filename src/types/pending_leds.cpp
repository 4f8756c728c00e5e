/*
 * Holds the latest colour of each key for one panel under a mutex that is shared by a link merging
 * commands and the LED task taking them. A flag makes merge return true only for the first
 * accepted batch since the last take. This way at most one hand-over per link is on its way.
 */
#include "pending_leds.hpp"

#include "led_command.hpp"

bool PendingLeds::merge(std::span<const LedCommand> commands)
{
    std::lock_guard lock(mutex_);
    bool merged = false;
    for (const LedCommand& command : commands) {
        if (!parse_led_command(command)) continue;
        // Later commands for a key overwrite earlier ones: key 2 set to 1 and then to 3 keeps only
        // 3.
        colours_[command.key - 1u] = command.colour;
        merged = true;
    }
    // A batch with no accepted command never asks for a hand-over, nor does one that arrives while
    // a hand-over is still untaken.
    if (!merged || handed_over_) return false;
    handed_over_ = true;
    return true;
}

LedCommands PendingLeds::take()
{
    std::lock_guard lock(mutex_);
    LedCommands commands;
    for (std::uint16_t key = 1; key <= KEYS_PER_PANEL; ++key) {
        if (std::optional<std::uint16_t>& colour = colours_[key - 1u]) commands.push_back({key, *colour, panel_});
        // Each slot is cleared, so the next take returns only keys commanded after this one.
        colours_[key - 1u].reset();
    }
    // Reopens hand-overs: the next merge that accepts a command returns true again.
    handed_over_ = false;
    return commands;
}
