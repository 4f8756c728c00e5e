#pragma once
// The records that travel between the daemon's tasks.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

enum class PanelId : bool { First = false, Second = true };

constexpr std::string_view panel_name(PanelId panel)
{
    return panel == PanelId::First ? "Panel_1" : "Panel_2";
}
std::ostream& operator<<(std::ostream& out, PanelId panel);

struct VelkEvent {
    std::uint16_t panel_num;
    std::uint16_t key_number;
    bool key_pressed;
    bool operator==(const VelkEvent&) const = default;
};

struct LinkStatus {
    PanelId panel;
    bool up;
    bool operator==(const LinkStatus&) const = default;
};

struct LedCommand {
    std::uint16_t key;
    std::uint16_t colour;
    PanelId panel;
    bool operator==(const LedCommand&) const = default;
};

using LedCommands = std::vector<LedCommand>;

// A link's LED commands on their way to the LED task, which takes what the link has merged into
// them by then: a link has at most one hand-over on its way, however fast its destination sends.
class PendingLeds;
using LedHandOver = std::shared_ptr<PendingLeds>;

struct LedEnable {
    bool panel_1;
    bool panel_2;
    bool operator==(const LedEnable&) const = default;
};
