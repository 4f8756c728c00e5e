/*
 * Reads key events from the input device through libevdev and routes each mapped one to its
 * panel's channel, with key 1's press state also going to the hard reset task. `event_handler`
 * opens the device, starts `hard_reset` on a strand of its own, then stays in `read_keys`.
 * `read_keys` drains events until the descriptor would block and then waits on the runtime for
 * more. A failure to open, read or send ends the whole task with that error.
 */
#include "event_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <libevdev/libevdev.h>

#include "fd_stream.hpp"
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
    // Any panel number other than 1 goes to the second panel's channel.
    const rt::Sender<VelkEvent>& panel_tx = key->panel_num == 1 ? key_tx_1_ : key_tx_2_;
    if (!panel_tx.send(*key)) return Error("channel closed");
    // The panel gets the event before the reset does; a failed panel send returns before the reset
    // send is tried.
    if (key->key_number == 1 && !reset_tx_.send(key->key_pressed)) return Error("channel closed");
    return {};
}

namespace {

// Read-write where the device allows it, read-only otherwise.
Result<io::UniqueFd> open_input()
{
    Result<io::UniqueFd> fd = io::open(KEY_DEVICE_PATH, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // The read-only open is tried only after the read-write open has failed; only the second
    // failure's error is reported, under the device context.
    if (!fd) fd = io::open(KEY_DEVICE_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fd) return std::move(fd).error().context(key_device_context());
    return fd;
}

using Evdev = std::unique_ptr<libevdev, decltype(&libevdev_free)>;

Result<Evdev> new_evdev(int fd)
{
    libevdev* evdev = nullptr;
    // libevdev reports failure as a negative errno, so the value is negated for `Error::os`.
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
    Result<io::UniqueFd> fd = open_input();
    if (!fd) return std::move(fd).error();
    Result<Evdev> evdev = new_evdev(fd->get());
    if (!evdev) return std::move(evdev).error();
    // The descriptor passes to the stream only after libevdev has read the device's state from it.
    Result<asio::posix::stream_descriptor> stream = io::make_stream(executor, std::move(*fd));
    if (!stream) return std::move(stream).error();
    return KeyDevice{std::move(*evdev), std::move(*stream)};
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
            // Sync mode has run dry, so every difference has been delivered; normal reading
            // resumes without waiting.
            if (mode == LIBEVDEV_READ_FLAG_SYNC) {
                mode = LIBEVDEV_READ_FLAG_NORMAL;
                continue;
            }
            // The task waits only in normal mode, once nothing more is pending.
            if (Status readable = co_await rt::wait_readable(device.stream); !readable) co_return readable;
            continue;
        }
        if (rc < 0) co_return Error::os(-rc);
        // In sync mode a SYNC status marks an ordinary difference event, so it falls through to
        // routing.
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

    // `reset_rx` moves into `hard_reset`; if that task ends, the next key 1 event makes `route`
    // fail with "channel closed".
    auto [reset_tx, reset_rx] = rt::channel<bool>();
    rt::spawn(rt::new_strand(executor), hard_reset(std::move(reset_rx)));
    const KeyRouter router(std::move(key_tx_1), std::move(key_tx_2), std::move(reset_tx));
    co_return co_await read_keys(*device, router);
}
