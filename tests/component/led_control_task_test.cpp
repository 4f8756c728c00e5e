// The LED task's loop with a recorder in the driver's place and real 600-ms ticks. The
// runtime has one worker: messages the test sends between two of its waits reach the task
// together, as messages queued during an LED write do, and the recorder needs no lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "led_control.hpp"
#include "pending_leds.hpp"
#include "support/led_recorder.hpp"
#include "runtime/completion.hpp"
#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Both panels enabled with their links down, from the start.
const std::vector<LedBytes> FIRST_BLINKS{ALL_OFF, ALL_B, ALL_OFF};

// The task's channel ends; messages sent before start() are queued when it first runs.
struct LedTask {
    LedRecorder sink;
    rt::Sender<LinkStatus> status_tx;
    rt::Sender<LedEnable> enable_tx;
    rt::Sender<LedHandOver> led_tx;
    std::optional<rt::JoinHandle> handle;
    // The links' hand-overs, one per panel.
    const std::array<LedHandOver, 2> pending{std::make_shared<PendingLeds>(PanelId::First),
                                             std::make_shared<PendingLeds>(PanelId::Second)};

    LedTask() : LedTask(rt::channel<LinkStatus>(), rt::channel<LedEnable>(), rt::channel<LedHandOver>()) {}

    void start(const asio::any_io_executor& executor)
    {
        handle = rt::spawn(rt::new_strand(executor),
                           led_control(sink, std::move(*status_rx), std::move(*enable_rx), std::move(*led_rx)));
    }

    // As a link hands its commands on.
    void send(const std::vector<LedCommand>& commands)
    {
        for (const LedCommand& command : commands) {
            const LedHandOver& to = pending[static_cast<std::size_t>(command.panel)];
            if (to->merge({&command, 1})) led_tx.send(to);
        }
    }

    // The good writes once there are `count` of them, or all there are after 10 s.
    asio::awaitable<std::vector<LedBytes>> words(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sink.words().size() < count && std::chrono::steady_clock::now() < deadline)
            co_await rt::sleep_for(1ms);
        co_return sink.words();
    }

    // False when the task is still running after `limit`.
    asio::awaitable<bool> ends_within(std::chrono::milliseconds limit)
    {
        co_return co_await rt::completes_within(*handle, limit);
    }

    asio::awaitable<void> stop()
    {
        handle->cancel();
        co_await handle->join();
    }

private:
    LedTask(std::pair<rt::Sender<LinkStatus>, rt::Receiver<LinkStatus>> status,
            std::pair<rt::Sender<LedEnable>, rt::Receiver<LedEnable>> enable,
            std::pair<rt::Sender<LedHandOver>, rt::Receiver<LedHandOver>> led)
        : status_tx(std::move(status.first)), enable_tx(std::move(enable.first)), led_tx(std::move(led.first)),
          status_rx(std::move(status.second)), enable_rx(std::move(enable.second)), led_rx(std::move(led.second))
    {
    }

    std::optional<rt::Receiver<LinkStatus>> status_rx;
    std::optional<rt::Receiver<LedEnable>> enable_rx;
    std::optional<rt::Receiver<LedHandOver>> led_rx;
};

template <class Body>
void run(Body body)
{
    rt::Runtime runtime(1);
    const rt::TaskResult result = runtime.block_on([](Body body) -> asio::awaitable<Status> {
        LedTask task;
        co_await body(task, co_await asio::this_coro::executor);
        if (task.handle && !task.handle->finished()) co_await task.stop();
        co_return Status{};
    }(std::move(body)));
    EXPECT_EQ(result.kind, rt::TaskResult::Kind::Ok);
}

// Both panels enabled, every key in colour AB.
void light_all_ab(LedTask& task)
{
    task.enable_tx.send({true, true});
    for (PanelId panel : {PanelId::First, PanelId::Second})
        for (std::uint16_t key = 1; key <= KEYS_PER_PANEL; ++key) task.send({{key, 3, panel}});
}

LedColour led_colour(const LedBytes& word, std::size_t index)
{
    const auto line = [&](std::uint32_t n) { return (word[n / 8] >> (n % 8)) & 1u; };
    return static_cast<LedColour>(line(LED_BITS[index].a) | line(LED_BITS[index].b) << 1);
}

// What a panel shows: Dark, Lit (all colour AB) or Blink (all Off or all ColourB).
enum class Shown { Dark, Lit, Blink };

bool shows(const LedBytes& word, bool second, Shown shown)
{
    const LedColour first = led_colour(word, key_led_index(second, 0));
    for (std::size_t key = 1; key < KEYS_PER_PANEL; ++key)
        if (led_colour(word, key_led_index(second, key)) != first) return false;
    switch (shown) {
    case Shown::Dark:
        return first == LedColour::Off;
    case Shown::Lit:
        return first == LedColour::ColourAB;
    case Shown::Blink:
        return first == LedColour::Off || first == LedColour::ColourB;
    }
    return false;
}

} // namespace

TEST(LedControl, CommandsQueuedTogetherTakeOneWrite)
{
    const struct {
        const char* name;
        std::vector<LedCommand> commands;
        LedBytes first_write;
    } cases[] = {
        {"second panel key 5 colour B", {{5, 2, PanelId::Second}}, {0x00, 0x00, 0x02, 0x00}},
        {"a flood over every key, the last command colour AB everywhere",
         [] {
             std::vector<LedCommand> flood;
             for (std::uint16_t n = 0; n < 30000; ++n)
                 flood.push_back({std::uint16_t(1 + n % 5), std::uint16_t(n % 3), n % 10 < 5 ? PanelId::First : PanelId::Second});
             for (PanelId panel : {PanelId::First, PanelId::Second})
                 for (std::uint16_t key = 1; key <= KEYS_PER_PANEL; ++key) flood.push_back({key, 3, panel});
             return flood;
         }(),
         ALL_AB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](LedTask& task, asio::any_io_executor executor) -> asio::awaitable<void> {
            task.enable_tx.send({true, true});
            task.send(c.commands);
            task.start(executor);
            const std::vector<LedBytes> words = co_await task.words(1);
            const LedCommand again{1, 0, PanelId::First};
            EXPECT_TRUE(task.pending[0]->merge({&again, 1})) << "the hand-over was taken, so a link hands over anew";
            EXPECT_FALSE(words.empty());
            if (!words.empty()) {
                EXPECT_EQ(words[0], c.first_write) << "no intermediate word is written first";
            }
        });
    }
}

// From all keys lit: the enable's own write, then the next tick's.
TEST(LedControl, EachEnablePairClearsItsDisabledPanels)
{
    const struct {
        LedEnable enable;
        Shown next[2];
        Shown after[2];
    } cases[] = {
        {{true, true}, {Shown::Blink, Shown::Blink}, {Shown::Blink, Shown::Blink}},
        {{false, true}, {Shown::Dark, Shown::Lit}, {Shown::Dark, Shown::Blink}},
        {{true, false}, {Shown::Lit, Shown::Dark}, {Shown::Blink, Shown::Dark}},
        {{false, false}, {Shown::Dark, Shown::Dark}, {Shown::Dark, Shown::Dark}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "enable " << c.enable.panel_1 << " " << c.enable.panel_2);
        run([&](LedTask& task, asio::any_io_executor executor) -> asio::awaitable<void> {
            light_all_ab(task);
            task.start(executor);
            EXPECT_EQ((co_await task.words(1)).at(0), ALL_AB);
            // The first tick is 600 ms away.
            task.enable_tx.send(c.enable);
            const std::vector<LedBytes> words = co_await task.words(3);
            EXPECT_EQ(words.size(), 3u);
            if (words.size() < 3) co_return;
            for (bool second : {false, true}) {
                EXPECT_TRUE(shows(words[1], second, c.next[second])) << "panel " << second + 1 << " at once";
                EXPECT_TRUE(shows(words[2], second, c.after[second])) << "panel " << second + 1 << " at the tick";
            }
            if (c.enable.panel_1 && c.enable.panel_2) {
                EXPECT_NE(words[1], words[2]) << "both blink in step";
            }
        });
    }
}

// As `app` starts: the first enable, then a hand-over queued beside it. Whichever of the two the
// task's random branch order takes first, the commands meet the enable.
TEST(LedControl, AHandOverBesideTheFirstEnableIsShown)
{
    for (int run_number = 0; run_number < 16; ++run_number) {
        SCOPED_TRACE(run_number);
        run([](LedTask& task, asio::any_io_executor executor) -> asio::awaitable<void> {
            task.enable_tx.send({true, true});
            task.send({{5, 2, PanelId::Second}});
            task.start(executor);
            const std::vector<LedBytes> words = co_await task.words(1);
            EXPECT_EQ(words, (std::vector<LedBytes>{{0x00, 0x00, 0x02, 0x00}}));
        });
    }
}

// Panel 1's link is up, so no blink covers what it shows. A hand-over with commands merged
// before the disable reaches the task after it: the panel stays dark, yet the hand-over is taken,
// so the link hands over anew; enabled again, the panel shows the commands that follow.
TEST(LedControl, ADisabledPanelStaysDarkUnderHandOversUntilEnabledAgain)
{
    const struct {
        const char* name;
        bool after_the_clear; // or queued beside the disable, for the same wake-up
    } cases[] = {{"handed over after the clear was written", true}, {"queued beside the disable", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](LedTask& task, asio::any_io_executor executor) -> asio::awaitable<void> {
            light_all_ab(task);
            task.status_tx.send({PanelId::First, true});
            task.status_tx.send({PanelId::Second, true});
            task.start(executor);
            EXPECT_EQ((co_await task.words(1)).at(0), ALL_AB);
            const LedCommand merged_before{3, 1, PanelId::First};
            EXPECT_TRUE(task.pending[0]->merge({&merged_before, 1}));
            task.enable_tx.send({false, true});
            if (c.after_the_clear) co_await task.words(2);
            task.led_tx.send(task.pending[0]);
            // The clear's write, then three ticks.
            const std::vector<LedBytes> words = co_await task.words(5);
            EXPECT_EQ(words.size(), 5u);
            for (std::size_t n = 1; n < words.size(); ++n) {
                EXPECT_TRUE(shows(words[n], false, Shown::Dark)) << "write " << n;
                EXPECT_TRUE(shows(words[n], true, Shown::Lit)) << "write " << n;
            }
            const LedCommand merged_after{3, 2, PanelId::First};
            EXPECT_TRUE(task.pending[0]->merge({&merged_after, 1})) << "the refused hand-over was taken";
            task.enable_tx.send({true, true});
            task.led_tx.send(task.pending[0]);
            const std::vector<LedBytes> enabled = co_await task.words(6);
            EXPECT_EQ(enabled.back(), (LedBytes{0x80, 0x03, 0x0F, 0xF0}));
        });
    }
}

TEST(LedControl, BlinkFollowsLinkStatusAndOverwritesCommandsOnBlinkingPanels)
{
    run([](LedTask& task, asio::any_io_executor executor) -> asio::awaitable<void> {
        task.enable_tx.send({true, true});
        task.start(executor);
        EXPECT_EQ(co_await task.words(3), FIRST_BLINKS) << "dark from the first tick, nothing written for the enable";
        // Each send follows a tick at once, so it is handled before the next one.
        task.status_tx.send({PanelId::First, true});
        co_await task.words(5);
        task.send({{3, 1, PanelId::First}});
        task.send({{1, 1, PanelId::Second}});
        std::vector<LedBytes> expected = FIRST_BLINKS;
        expected.insert(expected.end(), {{0x00, 0x02, 0x0A, 0xA0}, ALL_OFF, {0x40, 0x01, 0x00, 0x00}, {0x40, 0x02, 0x0A, 0xA0}});
        EXPECT_EQ(co_await task.words(7), expected)
            << "panel 1 stays as it was once up and keeps its command; panel 2 blinks over its command";
    });
}

TEST(LedControl, TicksOnWithEveryChannelClosed)
{
    run([](LedTask& task, asio::any_io_executor executor) -> asio::awaitable<void> {
        task.enable_tx.send({true, true});
        task.status_tx.release();
        task.enable_tx.release();
        task.led_tx.release();
        task.start(executor);
        EXPECT_EQ(co_await task.words(3), FIRST_BLINKS);
        EXPECT_FALSE(task.handle->finished());
    });
}

TEST(LedControl, AFailedWriteEndsTheTaskWithTheDriverError)
{
    run([](LedTask& task, asio::any_io_executor executor) -> asio::awaitable<void> {
        const Error failure = Error::os(EIO).context("Bad path to gpi (write LEDs): '/sys/class/gpio/pioD24/value'");
        task.sink.failure = failure;
        task.enable_tx.send({true, true});
        task.send({{2, 3, PanelId::First}});
        task.start(executor);
        EXPECT_TRUE(co_await task.ends_within(5s));
        const rt::TaskResult& result = task.handle->result();
        EXPECT_EQ(result.kind, rt::TaskResult::Kind::Failed);
        EXPECT_EQ(result.error ? result.error->report() : "", failure.report());
        EXPECT_EQ(task.sink.writes.size(), 1u);
        EXPECT_TRUE(task.sink.writes.at(0).failed);
        EXPECT_EQ(task.sink.writes.at(0).word, (LedBytes{0x0C, 0x00, 0x00, 0x00}));
    });
}
