#pragma once
// The task that owns the key LEDs while the daemon runs: destination commands, dark
// disabled panels, and blinking keys on enabled panels whose link is down.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "error.hpp"
#include "messages.hpp"
#include "runtime/channel.hpp"
#include "velk_leds.hpp"

struct ParsedLedCommand {
    std::size_t key_index;
    PanelId panel;
    LedColour colour;
};

// Nothing for a key outside 1 to 5 or a colour above 3: a destination may send anything.
std::optional<ParsedLedCommand> parse_led_command(const LedCommand& command);

// One blink tick: blinking panels Off or ColourB by phase, then the whole word is written;
// the phase flips only after a good write.
Status blink(Leds& leds, bool up_1, bool up_2, bool enabled_1, bool enabled_2, bool& phase);

boost::asio::awaitable<Status> led_control(rt::Receiver<LinkStatus> status_rx, rt::Receiver<LedEnable> enable_rx,
                                           rt::Receiver<LedCommand> led_rx);
