#pragma once
// The task that owns the key LEDs while the daemon runs: destination commands, dark
// disabled panels, and blinking keys on enabled panels whose link is down.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "velk_leds.hpp"

// Where the task's LED word goes: the LED driver in the daemon.
class LedSink {
public:
    virtual ~LedSink() = default;
    // Sends the whole word and latches it.
    virtual Status write(const LedWord& word) = 0;
};

// The task's image and flags. Every message taken at one wake-up is applied in turn, then
// one write shows the result, so a burst of commands costs one write, not one each.
class LedState {
public:
    void link_status(const LinkStatus& status);
    // Clears each disabled panel, and a write is owed even if nothing changed.
    void enable(const LedEnable& enable);
    // A disabled panel stays dark: its commands are dropped. Until the first enable both panels
    // count as disabled; `app` sends it before it passes any command on.
    void command(const LedCommand& command);
    // The blink: enabled panels whose link is down Off or ColourB by phase. A tick always writes.
    void tick();
    // Writes the image when anything since the last write asks for it; the phase flips only
    // after a tick's write went through.
    Status write(LedSink& sink);

private:
    struct PanelFlags {
        bool enabled = false;
        bool up = false;
    };

    PanelFlags& flags(PanelId panel) { return panel == PanelId::First ? first_ : second_; }

    LedWord image_;
    PanelFlags first_, second_;
    bool phase_ = false;
    bool owed_ = false;
    bool ticked_ = false;
};

// Runs until a write fails, with that error; ticks every 600 ms whether or not the
// channels are open. A link's hand-over gives the commands merged into it by the time it is taken;
// it is taken also when its panel is disabled, so that the link hands over anew.
boost::asio::awaitable<Status> led_control(LedSink& sink, rt::Receiver<LinkStatus> status_rx,
                                           rt::Receiver<LedEnable> enable_rx, rt::Receiver<LedHandOver> led_rx);

// The daemon's task on `strand`: opens the LED driver and runs led_control on it.
rt::JoinHandle start_led_control(const boost::asio::any_io_executor& strand, rt::Receiver<LinkStatus> status_rx,
                                 rt::Receiver<LedEnable> enable_rx, rt::Receiver<LedHandOver> led_rx);
