// Key and LED test: switches the ten key LEDs off, then lights in ColourA the LED of every
// panel key pressed, for good, until the key reader ends.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include <fcntl.h>

#include "error.hpp"
#include "fd.hpp"
#include "fd_stream.hpp"
#include "input_event.hpp"
#include "key_map.hpp"
#include "messages.hpp"
#include "runtime/readable.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "velk_leds.hpp"

namespace asio = boost::asio;

namespace {

using Record = std::array<std::uint8_t, INPUT_EVENT_SIZE>;

// Non-blocking, so the reads wait for the device on the runtime instead of a worker.
Result<io::UniqueFd> open_input()
{
    Result<io::UniqueFd> fd = io::open(KEY_DEVICE_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fd) return std::move(fd).error().context(key_device_context());
    return fd;
}

// Fills the whole record; an end of file before that is an error.
asio::awaitable<Status> read_record(asio::posix::stream_descriptor& input, Record& record)
{
    std::span<std::uint8_t> rest(record);
    for (;;) {
        Result<bool> full = io::fill(input.native_handle(), rest);
        if (!full) co_return std::move(full).error();
        if (*full) co_return Status{};
        if (Status readable = co_await rt::wait_readable(input); !readable) co_return readable;
    }
}

// Ends only with the first failure.
asio::awaitable<Status> forward_keys(asio::posix::stream_descriptor& input, const rt::Sender<VelkEvent>& tx)
{
    Record record;
    for (;;) {
        if (Status filled = co_await read_record(input, record); !filled) co_return filled;
        Result<InputEvent> event = parse_input_event(record);
        if (!event) co_return std::move(event).error();
        const std::optional<VelkEvent> key = map_key({event->type, event->code, event->value});
        if (key && !co_await tx.send_wait(*key)) co_return Error("channel closed");
    }
}

asio::awaitable<Status> read_keys(const rt::Sender<VelkEvent>& tx)
{
    Result<io::UniqueFd> fd = open_input();
    if (!fd) co_return std::move(fd).error();
    Result<asio::posix::stream_descriptor> input = io::make_stream(co_await asio::this_coro::executor, std::move(*fd));
    if (!input) co_return std::move(input).error();
    co_return co_await forward_keys(*input, tx);
}

// The key reader. Its end drops the only sender, which closes the channel and so ends the program.
asio::awaitable<Status> get_event(rt::Sender<VelkEvent> tx)
{
    std::fputs("Start fn get_event\n", stdout);
    std::fflush(stdout);
    Status ended = co_await read_keys(tx);
    if (!ended) std::fprintf(stderr, "Error: %s\n", ended.error().report().c_str());
    co_return ended;
}

// A press of a panel key lights its LED; every other event changes nothing.
Status light_key(Leds& leds, const VelkEvent& event)
{
    if (!event.key_pressed || (event.panel_num != 1 && event.panel_num != 2)) return {};
    const std::optional<KeyIndex> key = key_index_of(event.key_number);
    if (!key) return {};
    leds.panel(event.panel_num == 2).key(*key).color_1();
    return leds.write();
}

asio::awaitable<Status> btn_color_body()
{
    auto [tx, rx] = rt::bounded_channel<VelkEvent>(1);
    rt::spawn(rt::new_strand(co_await asio::this_coro::executor), get_event(std::move(tx)));

    Result<Leds> opened = Leds::open();
    if (!opened) co_return std::move(opened).error();
    Leds leds = std::move(opened).value();
    for (const bool second : {false, true})
        if (Status cleared = leds.panel(second).clear(); !cleared) co_return cleared;
    while (const std::optional<VelkEvent> event = co_await rx.recv())
        if (Status lit = light_key(leds, *event); !lit) co_return lit;
    co_return Status{};
}

Status btn_color_main()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<rt::Runtime> runtime = rt::Runtime::build_or_exit();
    rt::TaskResult result = runtime->block_on(btn_color_body());
    runtime.reset();
    // The fault's text is on stderr already; it ends the program as a failed runtime does.
    if (result.kind == rt::TaskResult::Kind::Fault) std::exit(101);
    if (result.kind == rt::TaskResult::Kind::Failed) return std::move(*result.error);
    return {};
}

} // namespace

int main() { return exit_status(btn_color_main()); }
