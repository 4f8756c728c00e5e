#include "led_control.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "runtime/interval.hpp"
#include "runtime/select.hpp"

namespace asio = boost::asio;

namespace {

constexpr auto BLINK_PERIOD = std::chrono::milliseconds(600);

void blink_panel(Leds& leds, bool second, bool blinking, bool phase)
{
    if (!blinking) return;
    PanelLeds panel = leds.panel(second);
    for (std::size_t key = 0; key < KEYS_PER_PANEL; ++key)
        panel.set_key(key, phase ? LedColour::ColourB : LedColour::Off);
}

struct PanelFlags {
    bool enabled = false;
    bool up = false;
};

Status apply_enable(Leds& leds, const LedEnable& enable)
{
    if (!enable.panel_1)
        if (Status s = leds.panel(false).clear(); !s) return s;
    if (!enable.panel_2)
        if (Status s = leds.panel(true).clear(); !s) return s;
    return {};
}

Status apply_command(Leds& leds, const LedCommand& command)
{
    std::optional<ParsedLedCommand> parsed = parse_led_command(command);
    if (!parsed) return {};
    leds.panel(parsed->panel == PanelId::Second).set_key(parsed->key_index, parsed->colour);
    return leds.write();
}

} // namespace

std::optional<ParsedLedCommand> parse_led_command(const LedCommand& command)
{
    if (command.key < 1 || command.key > KEYS_PER_PANEL) return std::nullopt;
    if (command.colour > 3) return std::nullopt;
    return ParsedLedCommand{command.key - 1u, command.panel, static_cast<LedColour>(command.colour)};
}

Status blink(Leds& leds, bool up_1, bool up_2, bool enabled_1, bool enabled_2, bool& phase)
{
    blink_panel(leds, false, enabled_1 && !up_1, phase);
    blink_panel(leds, true, enabled_2 && !up_2, phase);
    if (Status s = leds.write(); !s) return s;
    phase = !phase;
    return {};
}

asio::awaitable<Status> led_control(rt::Receiver<LinkStatus> status_rx, rt::Receiver<LedEnable> enable_rx,
                                    rt::Receiver<LedCommand> led_rx)
{
    rt::Interval interval(co_await asio::this_coro::executor, BLINK_PERIOD);
    interval.reset();
    Result<Leds> opened = Leds::open();
    if (!opened) co_return std::move(opened).error();
    Leds leds = std::move(opened).value();

    PanelFlags first, second;
    bool phase = false;
    rt::Recv status(status_rx);
    rt::Recv enable(enable_rx);
    rt::Recv command(led_rx);
    enum class Wake { Status, Enable, Command, Tick };
    for (;;) {
        Status written;
        switch (co_await rt::select(rt::branch<Wake::Status>(status), rt::branch<Wake::Enable>(enable),
                                    rt::branch<Wake::Command>(command), rt::branch<Wake::Tick>(interval))) {
        case Wake::Status:
            (status.value->panel == PanelId::First ? first : second).up = status.value->up;
            break;
        case Wake::Enable:
            first.enabled = enable.value->panel_1;
            second.enabled = enable.value->panel_2;
            written = apply_enable(leds, *enable.value);
            break;
        case Wake::Command:
            written = apply_command(leds, *command.value);
            break;
        case Wake::Tick:
            written = blink(leds, first.up, second.up, first.enabled, second.enabled, phase);
            break;
        }
        if (!written) co_return written;
    }
}
