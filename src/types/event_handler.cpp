#include "event_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <string>

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include "hard_reset.hpp"
#include "runtime/readable.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;

KeyRouter::KeyRouter(rt::Sender<VelkEvent> key_tx_1, rt::Sender<VelkEvent> key_tx_2, rt::Sender<bool> reset_tx)
    : key_tx_1_(std::move(key_tx_1)), key_tx_2_(std::move(key_tx_2)), reset_tx_(std::move(reset_tx))
{
}

Status KeyRouter::route(const KeyInput& input) const
{
    const std::optional<VelkEvent> key = map_key(input);
    if (!key) return {};
    const rt::Sender<VelkEvent>& panel_tx = key->panel_num == 1 ? key_tx_1_ : key_tx_2_;
    if (!panel_tx.send(*key)) return Error("channel closed");
    if (key->key_number == 1 && !reset_tx_.send(key->key_pressed)) return Error("channel closed");
    return {};
}

namespace {

constexpr const char* INPUT_PATH = "/dev/input/event0";

std::string input_path_context() { return std::string("Bad path to switches: '") + INPUT_PATH + "'"; }

// Read-write where the device allows it, read-only otherwise.
Result<int> open_input()
{
    for (const int access : {O_RDWR, O_RDONLY}) {
        int fd;
        do fd = ::open(INPUT_PATH, access | O_NONBLOCK | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) return fd;
    }
    return Error::last_os().context(input_path_context());
}

using Evdev = std::unique_ptr<libevdev, decltype(&libevdev_free)>;

Result<Evdev> new_evdev(int fd)
{
    libevdev* evdev = nullptr;
    if (const int rc = libevdev_new_from_fd(fd, &evdev); rc < 0) return Error::os(-rc);
    return Evdev(evdev, libevdev_free);
}

// libevdev's view of the key device, and the runtime's watch on its descriptor.
struct KeyDevice {
    Evdev evdev;
    asio::posix::stream_descriptor stream;
};

// libevdev reads the device's state as part of the open; the runtime's watch comes after it.
Result<KeyDevice> open_key_device(const asio::any_io_executor& executor)
{
    Result<int> fd = open_input();
    if (!fd) return std::move(fd).error();
    Result<Evdev> evdev = new_evdev(*fd);
    if (!evdev) {
        ::close(*fd);
        return std::move(evdev).error();
    }
    asio::posix::stream_descriptor stream(executor);
    boost::system::error_code error;
    stream.assign(*fd, error);
    if (error) {
        ::close(*fd);
        return Error::os(error.value());
    }
    return KeyDevice{std::move(*evdev), std::move(stream)};
}

// Reads until the device would block. After lost events libevdev's sync mode yields the
// differences between its key state and the device's as ordinary key events.
asio::awaitable<Status> read_keys(KeyDevice& device, const KeyRouter& router)
{
    unsigned mode = LIBEVDEV_READ_FLAG_NORMAL;
    for (;;) {
        input_event event;
        const int rc = libevdev_next_event(device.evdev.get(), mode, &event);
        if (rc == -EINTR) continue;
        if (rc == -EAGAIN) {
            if (mode == LIBEVDEV_READ_FLAG_SYNC) {
                mode = LIBEVDEV_READ_FLAG_NORMAL;
                continue;
            }
            if (Status readable = co_await rt::wait_readable(device.stream); !readable) co_return readable;
            continue;
        }
        if (rc < 0) co_return Error::os(-rc);
        if (rc == LIBEVDEV_READ_STATUS_SYNC && mode == LIBEVDEV_READ_FLAG_NORMAL) {
            mode = LIBEVDEV_READ_FLAG_SYNC; // `event` is the SYN_DROPPED itself
            continue;
        }
        if (Status routed = router.route({event.type, event.code, event.value}); !routed) co_return routed;
    }
}

} // namespace

asio::awaitable<Status> event_handler(rt::Sender<VelkEvent> key_tx_1, rt::Sender<VelkEvent> key_tx_2)
{
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Result<KeyDevice> device = open_key_device(executor);
    if (!device) co_return std::move(device).error();

    auto [reset_tx, reset_rx] = rt::channel<bool>();
    rt::spawn(rt::new_strand(executor), hard_reset(std::move(reset_rx)));
    const KeyRouter router(std::move(key_tx_1), std::move(key_tx_2), std::move(reset_tx));
    co_return co_await read_keys(*device, router);
}
