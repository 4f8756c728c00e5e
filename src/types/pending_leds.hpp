#pragma once
// The LED commands one link has read and the LED task has not taken yet. A command sets one
// key, so only each key's latest colour matters: the link merges what it reads here, however
// fast its destination sends, and never stops reading its connection for the LED side.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "messages.hpp"
#include "velk_leds.hpp"

class PendingLeds {
public:
    explicit PendingLeds(PanelId panel) : panel_(panel) {}
    PendingLeds(const PendingLeds&) = delete;
    PendingLeds& operator=(const PendingLeds&) = delete;

    // The link: `commands` of its panel, in the order read. True when the LED task has taken
    // everything handed over before, so that this must be handed over anew. A command that the
    // LEDs would refuse (a key outside 1 to 5, a colour above 3) leaves the key as it was.
    bool merge(std::span<const LedCommand> commands);
    // The LED task: the latest colour of each key commanded since the last take, in key order.
    LedCommands take();

private:
    const PanelId panel_;
    std::mutex mutex_;
    std::array<std::optional<std::uint16_t>, KEYS_PER_PANEL> colours_; // guarded by mutex_
    bool handed_over_ = false;                                          // guarded by mutex_
};
