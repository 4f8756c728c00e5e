/*
 * Runs the LED task as a select loop over link status, panel enables, hand-overs of pending
 * commands and a 600 ms blink tick. Each wake-up applies the message that woke it. It then drains
 * everything else already queued into LedState, which keeps the LED image and per-panel flags. A
 * single write then sends the image to the sink if anything asked for one. run_on_driver opens the
 * LED driver as the sink, and start_led_control spawns that on a strand. The task ends on a failed
 * open or the first failed write.
 */
#include "led_control.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "led_command.hpp"
#include "pending_leds.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"

namespace asio = boost::asio;

namespace {

constexpr auto BLINK_PERIOD = std::chrono::milliseconds(600);

// The daemon's sink: the driver's image follows the task's.
class DriverSink final : public LedSink {
public:
    explicit DriverSink(Leds leds) : leds_(std::move(leds)) {}
    Status write(const LedWord& word) override { return leds_.show(word); }

private:
    Leds leds_;
};

// Taking also clears the link's handed-over flag, so the link's next merge sends a new hand-over.
void take_hand_over(LedCommands& taken, PendingLeds& pending)
{
    const LedCommands commands = pending.take();
    taken.insert(taken.end(), commands.begin(), commands.end());
}

// Everything else already queued joins the message just taken; each channel keeps its order.
// The hand-overs are taken before the queued enables are read, and applied after them: a command
// that a link merged after an enable was sent meets that enable's flags, and one merged before a
// disable but taken after it was sent meets the disable.
void take_queued(LedState& state, rt::Recv<LinkStatus>& status, rt::Recv<LedEnable>& enable,
                 rt::Recv<LedHandOver>& hand_over, LedCommands taken)
{
    while (hand_over.poll()) take_hand_over(taken, **hand_over.value);
    while (status.poll()) state.link_status(*status.value);
    while (enable.poll()) state.enable(*enable.value);
    // Commands are applied last, so a command meets the enable flags drained in the same wake-up.
    for (const LedCommand& command : taken) state.command(command);
}

asio::awaitable<Status> run_on_driver(rt::Receiver<LinkStatus> status_rx, rt::Receiver<LedEnable> enable_rx,
                                      rt::Receiver<LedHandOver> led_rx)
{
    Result<Leds> opened = Leds::open();
    if (!opened) co_return std::move(opened).error();
    DriverSink sink(std::move(opened).value());
    co_return co_await led_control(sink, std::move(status_rx), std::move(enable_rx), std::move(led_rx));
}

} // namespace

// The flag is only recorded, with no write owed; tick reads it when it chooses which panels blink.
void LedState::link_status(const LinkStatus& status) { flags(status.panel).up = status.up; }

void LedState::enable(const LedEnable& enable)
{
    first_.enabled = enable.panel_1;
    second_.enabled = enable.panel_2;
    if (!enable.panel_1) image_.set_panel(false, LedColour::Off);
    if (!enable.panel_2) image_.set_panel(true, LedColour::Off);
    // A write stays owed until one succeeds, whatever the later messages are.
    owed_ = owed_ || !enable.panel_1 || !enable.panel_2;
}

void LedState::command(const LedCommand& command)
{
    std::optional<ParsedLedCommand> parsed = parse_led_command(command);
    // Checked against the flags before touching the image, so a disabled panel's image stays dark.
    if (!parsed || !flags(parsed->panel).enabled) return;
    // Example: key 3 on the second panel gives key_index 2 and the second panel's slot for it.
    image_.set_led(key_led_index(parsed->panel == PanelId::Second, parsed->key_index), parsed->colour);
    owed_ = true;
}

void LedState::tick()
{
    // The phase flips only in write, so the first tick shows Off and then alternates with each
    // successful tick write.
    const LedColour shown = phase_ ? LedColour::ColourB : LedColour::Off;
    if (first_.enabled && !first_.up) image_.set_panel(false, shown);
    if (second_.enabled && !second_.up) image_.set_panel(true, shown);
    owed_ = true;
    ticked_ = true;
}

Status LedState::write(LedSink& sink)
{
    // Nothing has changed since the last write, so nothing is sent.
    if (!owed_) return {};
    if (Status written = sink.write(image_); !written) return written;
    if (ticked_) phase_ = !phase_;
    owed_ = false;
    ticked_ = false;
    return {};
}

asio::awaitable<Status> led_control(LedSink& sink, rt::Receiver<LinkStatus> status_rx,
                                    rt::Receiver<LedEnable> enable_rx, rt::Receiver<LedHandOver> led_rx)
{
    rt::Interval interval(co_await asio::this_coro::executor, BLINK_PERIOD);
    interval.reset();
    LedState state;
    rt::Recv status(status_rx);
    rt::Recv enable(enable_rx);
    rt::Recv hand_over(led_rx);
    enum class Wake { Status, Enable, HandOver, Tick };
    for (;;) {
        // Collects the commands of this wake-up's hand-over and of any hand-overs queued behind
        // it.
        LedCommands taken;
        switch (co_await rt::select(rt::branch<Wake::Status>(status), rt::branch<Wake::Enable>(enable),
                                    rt::branch<Wake::HandOver>(hand_over), rt::branch<Wake::Tick>(interval))) {
        case Wake::Status:
            state.link_status(*status.value);
            break;
        case Wake::Enable:
            state.enable(*enable.value);
            break;
        case Wake::HandOver:
            take_hand_over(taken, **hand_over.value);
            break;
        case Wake::Tick:
            state.tick();
            break;
        }
        // Draining after each wake-up means one write covers the waking message and everything
        // queued: three queued hand-overs and a status change cost a single write.
        take_queued(state, status, enable, hand_over, std::move(taken));
        if (Status written = state.write(sink); !written) co_return written;
    }
}

rt::JoinHandle start_led_control(const asio::any_io_executor& strand, rt::Receiver<LinkStatus> status_rx,
                                 rt::Receiver<LedEnable> enable_rx, rt::Receiver<LedHandOver> led_rx)
{
    return rt::spawn(strand, run_on_driver(std::move(status_rx), std::move(enable_rx), std::move(led_rx)));
}
