#include "hard_reset.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include "config.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "velk_leds.hpp"

extern char** environ;

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto HOLD_PERIOD = 10s;
constexpr auto LAMP_PAUSE = 2s;

// Started in this order; null-terminated argument lists.
constexpr std::array<std::array<const char*, 3>, 3> RESET_COMMANDS{{
    {"rm", "/etc/network/interfaces", nullptr},
    {"rm", CONFIG_PATH, nullptr},
    {"reboot", nullptr, nullptr},
}};

// Collects the exit status in the background so that no zombie is left; nothing waits on it.
void reap(pid_t pid)
{
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Looked up through PATH; the child shares the daemon's standard streams. The daemon's
// ignored broken-pipe signal is not passed on to the command.
Status start_command(const std::array<const char*, 3>& argv)
{
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attributes, const_cast<char* const*>(argv.data()), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (rc != 0) return Error::os(rc);
    reap(pid);
    return {};
}

// The pause and the command starts block this worker thread on purpose: the lamp is meant to
// be seen before the device goes down. The LEDs keep the lamp when the handle is released.
Status reset_device()
{
    Result<Leds> leds = Leds::open();
    if (!leds) return std::move(leds).error();
    if (Status lit = leds->set_all(LedColour::ColourA); !lit) return lit;
    std::this_thread::sleep_for(LAMP_PAUSE);
    for (const auto& command : RESET_COMMANDS)
        if (Status started = start_command(command); !started) return started;
    return {};
}

} // namespace

asio::awaitable<Status> hard_reset(rt::Receiver<bool> reset_rx)
{
    rt::Interval hold(co_await asio::this_coro::executor, HOLD_PERIOD);
    rt::Recv<bool> key(reset_rx);
    bool held = false;
    enum class Wake { Key, Tick };
    for (;;) {
        if (co_await rt::select(rt::branch<Wake::Key>(key), rt::branch<Wake::Tick>(hold)) == Wake::Key) {
            hold.reset();
            held = *key.value;
        } else if (held) {
            if (Status reset = reset_device(); !reset) co_return reset;
        }
    }
}
