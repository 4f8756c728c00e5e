// The panel daemon: banner, LED self-test, then the supervised tasks until the first
// of them fails or Ctrl+C arrives.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app.hpp"
#include "ctrl_panel.hpp"
#include "error.hpp"
#include "event_handler.hpp"
#include "led_control.hpp"
#include "messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "thread_class.hpp"
#include "velk_leds.hpp"
#include "version.hpp"
#include "watchdod.hpp"
#include "web/interface.hpp"

namespace asio = boost::asio;

namespace {

constexpr const char* AUTHOR = "Ansel Brokk 2024";

Status led_check()
{
    Result<Leds> opened = Leds::open();
    if (!opened) return std::move(opened).error();
    Leds leds = std::move(opened).value();
    for (LedColour colour : {LedColour::ColourA, LedColour::ColourB, LedColour::Off}) {
        if (Status s = leds.set_all(colour); !s) return s;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return {};
}

// A supervised task's branch: ready only when the task returned an error; a task that
// ended otherwise drops out silently.
struct Supervised {
    const char* prefix;
    rt::JoinHandle handle;
    bool active = true;

    bool poll()
    {
        if (!active || !handle.finished()) return false;
        if (handle.result().kind == rt::TaskResult::Kind::Failed) return true;
        active = false;
        return false;
    }
    void arm(const rt::NotifierPtr& notifier)
    {
        if (active) handle.arm(notifier);
    }
    void disarm() { handle.disarm(); }
    void report() const
    {
        std::printf("%s%s\n", prefix, handle.result().error->report().c_str());
    }
};

// The branches of the supervising wait, in the order it looks at them after the random first.
enum class Ended { WatchdogHandler, EventHandler, LedControl, App, Interrupt };

// The interrupt is watched during this wait and ignored after it, before anything is
// reported.
asio::awaitable<Ended> first_to_end(Supervised& feeder, Supervised& events, Supervised& leds, Supervised& coordinator)
{
    rt::Interrupt interrupt(co_await asio::this_coro::executor);
    co_return co_await rt::select(rt::branch<Ended::WatchdogHandler>(feeder), rt::branch<Ended::EventHandler>(events),
                                  rt::branch<Ended::LedControl>(leds), rt::branch<Ended::App>(coordinator),
                                  rt::branch<Ended::Interrupt>(interrupt));
}

asio::awaitable<Status> supervise(Supervised feeder, Supervised events, Supervised leds, Supervised coordinator)
{
    // Named first: g++ 12 miscompiles a co_await in a condition of a coroutine without locals.
    const Ended ended = co_await first_to_end(feeder, events, leds, coordinator);
    switch (ended) {
    case Ended::WatchdogHandler:
        feeder.report();
        break;
    case Ended::EventHandler:
        events.report();
        break;
    case Ended::LedControl:
        leds.report();
        break;
    case Ended::App:
        coordinator.report();
        break;
    case Ended::Interrupt:
        std::printf("\nCtrl+C signal received. The process will be terminated.\n");
        break;
    }
    std::fflush(stdout);
    co_return Status{};
}

asio::awaitable<Status> serve_web(SharedWebState state)
{
    co_await web_interface(std::move(state));
    co_return Status{};
}

AppServices daemon_services(rt::Runtime& runtime)
{
    return {CONFIG_PATH,
            // Requests run at the lowest priority, so that web load never delays a key or an LED;
            // off any strand, so that each connection gets one of its own.
            [&runtime](SharedWebState state) { rt::spawn(runtime.background(), serve_web(std::move(state))); },
            [&runtime](LinkArgs link) {
                start_ctrl_panel(runtime.strand(), link.panel, std::move(link.config), std::move(link.key_rx),
                                 std::move(link.cfg_rx), std::move(link.led_tx), std::move(link.status_tx));
            }};
}

// Asked of a web thread itself, as its class and limits are what the lock's ceiling meets.
void say_if_web_threads_cannot_step_up(rt::Runtime& runtime)
{
    if (asio::post(runtime.background(), asio::use_future(thread_class::can_step_up)).get()) return;
    std::fputs("Web threads cannot hold the web state's lock in the panel's class (no CAP_SYS_NICE, "
               "RLIMIT_NICE under 20): web load can delay the panel\n",
               stderr);
}

Status main_task(rt::Runtime& runtime)
{
    std::printf("Control Panel software VELK-5827. Version %s (%s)\n", VERSION, AUTHOR);
    std::fflush(stdout);
    if (Status s = led_check(); !s) return std::move(s).error().context("LED check errors");
    say_if_web_threads_cannot_step_up(runtime);

    auto [key_tx_1, key_rx_1] = rt::channel<VelkEvent>();
    auto [key_tx_2, key_rx_2] = rt::channel<VelkEvent>();
    auto [status_tx, status_rx] = rt::channel<LinkStatus>();
    auto [enable_tx, enable_rx] = rt::channel<LedEnable>();
    auto [led_tx, led_rx] = rt::channel<LedHandOver>();

    Supervised events{"Error. Function 'event_handler'. ",
                      rt::spawn(runtime.strand(), event_handler(std::move(key_tx_1), std::move(key_tx_2)))};
    Supervised leds{"Error. Function 'led_control'.",
                    start_led_control(runtime.strand(), std::move(status_rx), std::move(enable_rx), std::move(led_rx))};
    Supervised coordinator{"Error. Function 'app'.",
                           rt::spawn(runtime.strand(), app(std::move(key_rx_1), std::move(key_rx_2), std::move(led_tx),
                                                           std::move(enable_tx), std::move(status_tx),
                                                           daemon_services(runtime)))};
    Supervised feeder{"Error. Function 'watchdog_handler'. ", rt::spawn(runtime.strand(), watchdog_handler())};
    runtime.block_on(supervise(std::move(feeder), std::move(events), std::move(leds), std::move(coordinator)));
    return {};
}

Status start_runtime()
{
    // As many request threads as processors, so that requests still run in parallel.
    std::unique_ptr<rt::Runtime> runtime = rt::Runtime::build_or_exit(rt::processors());
    Status result = main_task(*runtime);
    runtime.reset();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // A fixed threshold keeps large buffers in mappings of their own, given back when freed;
    // glibc's moving threshold would keep them in the worker threads' arenas. Fewer
    // arenas than one per worker keep less memory idle after a burst of requests.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_ARENA_MAX, 2);
    set_process_args(argc, argv);
    return exit_status(start_runtime());
}
