/*
 * Component tests of the app coroutine with fake services. The fixture creates the channels app
 * talks through and keeps their receiving ends. It also captures the shared web state app
 * publishes and records the arguments of each link app starts. Tests start app and wait on the
 * receivers with time limits. They drive changes through the shared state under its lock and
 * through the recorded links' channel ends, then cancel and join the task. The settings file lives
 * in a per-process temporary folder made in SetUp and removed in TearDown.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app.hpp"
#include "pending_leds.hpp"
#include "runtime/completion.hpp"
#include "runtime/interval.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// `app` with its led_control ends and two fake links.
struct AppFixture : testing::Test {
    // The process id keeps test processes running side by side from sharing one folder.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("app_test_" + std::to_string(getpid()));
    std::string settings = (dir / "velk-5827.toml").string();
    SharedWebState shared;
    std::vector<LinkArgs> links;
    // These are filled by start, since the channels are made there.
    std::optional<rt::Receiver<LinkStatus>> status_rx;
    std::optional<rt::Receiver<LedEnable>> enable_rx;
    std::optional<rt::Receiver<LedHandOver>> led_rx;
    bool hand_over_at_start = false; // each fake link hands over as soon as it is started

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    rt::JoinHandle start(const asio::any_io_executor& executor)
    {
        // The key senders are locals, so they go away when start returns; app keeps only their
        // receivers.
        auto [key_tx_1, key_rx_1] = rt::channel<VelkEvent>();
        auto [key_tx_2, key_rx_2] = rt::channel<VelkEvent>();
        auto [status_tx, srx] = rt::channel<LinkStatus>();
        auto [enable_tx, erx] = rt::channel<LedEnable>();
        auto [led_tx, lrx] = rt::channel<LedHandOver>();
        status_rx.emplace(std::move(srx));
        enable_rx.emplace(std::move(erx));
        led_rx.emplace(std::move(lrx));
        AppServices services{settings, [this](SharedWebState s) { shared = std::move(s); },
                             [this](LinkArgs args) {
                                 // The hand-over is sent before args is moved into links, while
                                 // args.led_tx still holds the sender.
                                 if (hand_over_at_start) args.led_tx.send(std::make_shared<PendingLeds>(args.panel));
                                 links.push_back(std::move(args));
                             }};
        return rt::spawn(executor, app(std::move(key_rx_1), std::move(key_rx_2), std::move(led_tx),
                                       std::move(enable_tx), std::move(status_tx), std::move(services)));
    }

    void store(const Config& config)
    {
        auto state = shared->lock();
        state->config = config;
        // update_tx returns false once the receiver is gone, so this assertion fails if app no
        // longer listens.
        ASSERT_TRUE(state->update_tx());
    }

    std::pair<std::int32_t, std::int32_t> codes()
    {
        auto state = shared->lock();
        return {state->status_1, state->status_2};
    }

    // Adapts a void body to the Status coroutine that ::run takes. The 2 is ::run's second
    // argument, which the one-processor link test sets to 1.
    void run(std::function<asio::awaitable<void>(AppFixture&)> body)
    {
        ::run([](AppFixture& f, auto body) -> asio::awaitable<Status> {
            co_await body(f);
            co_return Status{};
        }(*this, std::move(body)), 2);
    }
};

} // namespace

TEST_F(AppFixture, StartsWithDefaultsWhenNoFileAndSendsTheFirstEnable)
{
    run([](AppFixture& f) -> asio::awaitable<void> {
        auto handle = f.start(co_await asio::this_coro::executor);
        // With the default settings the first enable turns both panels' LEDs on.
        EXPECT_EQ(co_await recv_within(*f.enable_rx, 2s), (LedEnable{true, true}));
        EXPECT_EQ(f.links.size(), 2u);
        EXPECT_EQ(f.links[0].panel, PanelId::First);
        EXPECT_EQ(f.links[0].config, Config::defaults().panel_1);
        EXPECT_EQ(f.links[1].config, Config::defaults().panel_2);
        // No link has reported yet, so both codes are still 0.
        EXPECT_EQ(f.codes(), std::make_pair(0, 0));
        EXPECT_FALSE(std::filesystem::exists(f.settings)) << "the file is written only on a change";
        // The app task is cancelled and joined so that it ends inside run.
        handle.cancel();
        co_await handle.join();
    });
}

// The LED task goes by the enable flags it holds, so the first ones must reach it before any command.
TEST_F(AppFixture, TheFirstEnableIsQueuedBeforeAnyHandOverIsPassedOn)
{
    hand_over_at_start = true;
    run([](AppFixture& f) -> asio::awaitable<void> {
        auto handle = f.start(co_await asio::this_coro::executor);
        // The first hand-over, sent by a fake link as it starts, has reached the LED side.
        EXPECT_TRUE(co_await recv_within(*f.led_rx, 2s));
        std::optional<LedEnable> first;
        // try_recv does not wait, so the enable must already be queued when the hand-over arrives.
        EXPECT_EQ(f.enable_rx->try_recv(first), rt::TryRecv::Value);
        EXPECT_EQ(first, (LedEnable{true, true}));
        handle.cancel();
        co_await handle.join();
    });
}

TEST_F(AppFixture, LinkStatusSetsCodesAndIsPassedOn)
{
    // panel_2 is disabled in this file, so the first enable is {true, false}.
    std::ofstream(settings) << "[panel_1]\ndst_port = 1\ndst_adr = \"a\"\nenabled = true\n"
                               "[panel_2]\ndst_port = 2\ndst_adr = \"b\"\nenabled = false\n";
    run([](AppFixture& f) -> asio::awaitable<void> {
        auto handle = f.start(co_await asio::this_coro::executor);
        EXPECT_EQ(co_await recv_within(*f.enable_rx, 2s), (LedEnable{true, false}));
        EXPECT_EQ(f.links[1].config.dst_adr, "b");

        f.links[0].status_tx.send({PanelId::First, false});
        EXPECT_EQ(co_await recv_within(*f.status_rx, 2s), (LinkStatus{PanelId::First, false}));
        // Panel 1 is enabled and down, which gives 4; panel 2 is disabled, which gives 0.
        EXPECT_EQ(f.codes(), std::make_pair(4, 0));
        f.links[0].status_tx.send({PanelId::First, true});
        f.links[1].status_tx.send({PanelId::Second, true});
        EXPECT_EQ(co_await recv_within(*f.status_rx, 2s), (LinkStatus{PanelId::First, true}));
        EXPECT_EQ(co_await recv_within(*f.status_rx, 2s), (LinkStatus{PanelId::Second, true}));
        // Both statuses are passed on in the order the links sent them.
        EXPECT_EQ(f.codes(), std::make_pair(2, 0)) << "a disabled panel stays 0";
        // The link flag is kept even though the disabled panel's code shows 0.
        EXPECT_TRUE(f.shared->lock()->connected_2);

        // The same pointer must come out of led_rx.
        const auto hand_over = std::make_shared<PendingLeds>(PanelId::Second);
        f.links[1].led_tx.send(hand_over);
        EXPECT_EQ(co_await recv_within(*f.led_rx, 2s), hand_over) << "passed on as it is";
        handle.cancel();
        co_await handle.join();
    });
}

TEST_F(AppFixture, SettingsChangeSavesThenTellsLedsAndBothLinks)
{
    run([](AppFixture& f) -> asio::awaitable<void> {
        auto handle = f.start(co_await asio::this_coro::executor);
        co_await recv_within(*f.enable_rx, 2s);
        f.links[1].status_tx.send({PanelId::Second, true});
        co_await recv_within(*f.status_rx, 2s);

        Config changed = Config::defaults();
        // Disables panel 2 while its link is up.
        changed.panel_2 = {4242, "10.0.0.2", false};
        f.store(changed);
        EXPECT_EQ(co_await recv_within(*f.enable_rx, 2s), (LedEnable{true, false}));
        EXPECT_EQ(co_await recv_within(f.links[0].cfg_rx, 2s), changed.panel_1) << "unchanged panels are sent too";
        EXPECT_EQ(co_await recv_within(f.links[1].cfg_rx, 2s), changed.panel_2);
        // Gives app time after the sends before the codes are read.
        co_await rt::sleep_for(20ms);
        // Panel 1 is enabled and never reported up, which gives 4. Panel 2 is now disabled, which
        // gives 0 even though its link is up.
        EXPECT_EQ(f.codes(), std::make_pair(4, 0)) << "recomputed from the new flags and the link flags";
        EXPECT_EQ(read_file(f.settings), changed.to_toml());

        // Two signals before the first is handled: two full passes with the later settings.
        Config later = changed;
        later.panel_1.dst_port = 9;
        {
            // Both signals and the second config go in under one lock. App cannot handle the first
            // signal before the config already holds `later`, so each pass reads `later`.
            auto state = f.shared->lock();
            state->config = changed;
            state->update_tx();
            state->config = later;
            state->update_tx();
        }
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(co_await recv_within(*f.enable_rx, 2s), (LedEnable{true, false}));
            EXPECT_EQ(co_await recv_within(f.links[0].cfg_rx, 2s), later.panel_1);
            EXPECT_EQ(co_await recv_within(f.links[1].cfg_rx, 2s), later.panel_2);
        }
        EXPECT_EQ(read_file(f.settings), later.to_toml());
        handle.cancel();
        co_await handle.join();
    });
}

TEST_F(AppFixture, FailingSaveEndsAppWithItsErrorAndTellsNobody)
{
    // The folder does not exist, so saving fails with the system's no-such-file error, os error 2.
    settings = (dir / "missing-folder" / "velk-5827.toml").string();
    run([](AppFixture& f) -> asio::awaitable<void> {
        auto handle = f.start(co_await asio::this_coro::executor);
        co_await recv_within(*f.enable_rx, 2s);
        f.store(Config::defaults());
        rt::TaskResult result = co_await handle.join();
        EXPECT_EQ(result.kind, rt::TaskResult::Kind::Failed);
        // The report is checked only when the join carries an error.
        if (result.error) {
            EXPECT_NE(result.error->report().find("(os error 2)"), std::string::npos) << result.error->report();
        }
        // After the failed save, no new enable and no panel config are sent.
        EXPECT_EQ(co_await recv_within(*f.enable_rx, 50ms), std::nullopt);
        std::optional<PanelConfig> none;
        EXPECT_NE(f.links[0].cfg_rx.try_recv(none), rt::TryRecv::Value);
    });
}
