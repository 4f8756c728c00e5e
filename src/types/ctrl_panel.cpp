#include "ctrl_panel.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fatal_fault.hpp"
#include "frame_reader.hpp"
#include "io_error.hpp"
#include "pending_leds.hpp"
#include "runtime/completion.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "tcp_socket.hpp"
#include "vgpi_api.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto KEEPALIVE_PERIOD = 5s;
constexpr auto LIVENESS_LIMIT = 10s;
constexpr auto RECONNECT_PAUSE = 2s;
// A destination that accepts and never speaks must not hold the link for ever.
constexpr auto CONNECT_TIMEOUT = 10s;

void print(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Literal addresses first, then the system resolver, which Asio runs on a thread of its own.
// An address the settings page accepts is read as the page reads it: the resolver would take
// "127.0.0.010" for octal and connect to 127.0.0.8.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host, std::uint16_t port)
{
    if (Result<std::array<std::uint8_t, 4>> octets = parse_ipv4(host))
        co_return std::vector{tcp::endpoint(asio::ip::address_v4(*octets), port)};
    boost::system::error_code error;
    if (const auto v6 = asio::ip::make_address_v6(host, error); !error)
        co_return std::vector{tcp::endpoint(v6, port)};
    // Asio would take an empty name for no name at all, which resolves to this host.
    if (host.empty()) co_return io_error(asio::error::host_not_found);

    tcp::resolver resolver(co_await asio::this_coro::executor);
    rt::Completion<boost::system::error_code, tcp::resolver::results_type> resolved;
    resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, resolved.handler());
    co_await rt::until_ready(resolved);
    auto [failure, results] = resolved.take();
    if (failure) co_return io_error(failure);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

asio::awaitable<Status> connect(tcp::socket& socket, const tcp::endpoint& endpoint)
{
    if (const auto error = io::open_tcp(socket, endpoint.protocol())) co_return io_error(error);
    rt::Completion<boost::system::error_code> connected;
    socket.async_connect(endpoint, connected.handler());
    if (!co_await rt::completes_within(connected, CONNECT_TIMEOUT)) co_return Error::os(ETIMEDOUT);
    if (auto [error] = connected.take(); error) co_return io_error(error);
    boost::system::error_code error;
    socket.set_option(tcp::no_delay(true), error);
    if (error) co_return io_error(error);
    co_return Status{};
}

asio::awaitable<Status> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes)
{
    auto [error, count] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (error) co_return io_error(error);
    if (count != bytes.size()) co_return Error("failed to write whole buffer");
    co_return Status{};
}

asio::awaitable<Status> handshake(tcp::socket& socket)
{
    // Owned by the read's handler, which may outlive this wait.
    auto received = std::make_shared<std::array<std::uint8_t, HANDSHAKE.size()>>();
    rt::Completion<boost::system::error_code, std::size_t> read;
    asio::async_read(socket, asio::buffer(*received),
                     [received, done = read.handler()](boost::system::error_code error, std::size_t count) {
                         done(error, count);
                     });
    if (!co_await rt::completes_within(read, CONNECT_TIMEOUT)) co_return Error::os(ETIMEDOUT);
    auto [error, count] = read.take();
    if (error == asio::error::eof) co_return Error("failed to fill whole buffer");
    if (error) co_return io_error(error);
    if (*received != HANDSHAKE) co_return Error("Wrong handshake.");
    co_return co_await write_all(socket, *received);
}

// Sends the link's down status on every end of a connection cycle that got this far.
class LinkGuard {
public:
    LinkGuard(rt::Sender<LinkStatus> status_tx, PanelId panel) : status_tx_(std::move(status_tx)), panel_(panel) {}
    ~LinkGuard() { (void)status_tx_.send({panel_, false}); }
    LinkGuard(const LinkGuard&) = delete;
    LinkGuard& operator=(const LinkGuard&) = delete;

    void set_up()
    {
        if (!status_tx_.send({panel_, true})) throw FatalFault("channel closed");
    }

private:
    rt::Sender<LinkStatus> status_tx_;
    PanelId panel_;
};

std::string endpoint_text(const tcp::endpoint& endpoint)
{
    const asio::ip::address address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// One frame's effect: a command joins `commands`, an answer restarts the liveness limit,
// any other kind ends the cycle.
Status handle_frame(std::span<const std::uint8_t> body, PanelId panel, LedCommands& commands,
                    rt::Interval& liveness)
{
    const LinkFrame frame = decode_frame(body);
    switch (frame.kind) {
    case static_cast<std::uint8_t>(FrameKind::KeepaliveAnswer):
        liveness.reset();
        return {};
    case static_cast<std::uint8_t>(FrameKind::Command):
        commands.push_back({frame.value1, frame.value2, panel});
        return {};
    default:
        return Error("Unknown command received. Invalid protocol.");
    }
}

// The frames of one pass of the link's wait: the reader's step that the wait took, then the
// whole frames already buffered behind it, so that a burst costs one wait and one merge per
// read rather than two waits per frame. A pass stays within FRAMES_PER_PASS, so a key press or
// a due keepalive waits for at most that many frames.
class FramePass {
public:
    static constexpr std::size_t FRAMES_PER_PASS = 256;

    FramePass(FrameReader& reader, PanelId panel, const LedHandOver& pending, const rt::Sender<LedHandOver>& led_tx,
              rt::Interval& liveness)
        : reader_(reader), panel_(panel), pending_(pending), led_tx_(led_tx), liveness_(liveness)
    {
    }

    // The commands before a frame that ends the cycle are passed on all the same.
    Status run(FrameStep step)
    {
        Status handled = first(std::move(step));
        std::size_t n = 0;
        for (; handled && n < FRAMES_PER_PASS; ++n) {
            std::optional<BufferedBody> body = reader_.take_buffered();
            if (!body) break;
            handled = *body ? handle_frame(**body, panel_, commands_, liveness_)
                            : std::move(*body).error().context("Error frame reader");
        }
        cut_short_ = n == FRAMES_PER_PASS;
        hand_over();
        return handled;
    }

    // The last pass stopped at FRAMES_PER_PASS, not for want of frames.
    bool cut_short() const { return cut_short_; }

private:
    Status first(FrameStep step)
    {
        if (!step) return std::move(step).error().context("Error frame reader");
        if (!step.value()) return {};
        return handle_frame(*step.value(), panel_, commands_, liveness_);
    }

    // While the LED task has not taken the last hand-over, the commands join it there.
    void hand_over()
    {
        if (commands_.empty()) return;
        const bool anew = pending_->merge(commands_);
        commands_.clear();
        if (anew && !led_tx_.send(pending_)) throw FatalFault("channel closed");
    }

    FrameReader& reader_;
    PanelId panel_;
    const LedHandOver& pending_;
    const rt::Sender<LedHandOver>& led_tx_;
    rt::Interval& liveness_;
    LedCommands commands_;
    bool cut_short_ = false;
};

// The frame exchange of a connected link, until it fails.
asio::awaitable<Status> exchange_frames(tcp::socket& socket, PanelId panel, rt::Receiver<VelkEvent>& key_rx,
                                        const rt::Sender<LedHandOver>& led_tx, const LedHandOver& pending,
                                        LinkGuard& guard)
{
    const auto executor = co_await asio::this_coro::executor;
    FrameReader reader(socket);
    rt::Interval keepalive(executor, KEEPALIVE_PERIOD);
    rt::Interval liveness(executor, LIVENESS_LIMIT);
    FramePass pass(reader, panel, pending, led_tx, liveness);
    keepalive.reset();
    liveness.reset();
    guard.set_up();
    rt::Recv<VelkEvent> key(key_rx);
    enum class Wake { Key, Frame, Keepalive, Liveness };
    for (;;) {
        switch (co_await rt::select(rt::branch<Wake::Key>(key), rt::branch<Wake::Frame>(reader),
                                    rt::branch<Wake::Keepalive>(keepalive), rt::branch<Wake::Liveness>(liveness))) {
        case Wake::Key:
            if (key.value->key_pressed) {
                if (Status s = co_await write_all(socket, key_frame(key.value->key_number, 1)); !s) co_return s;
            }
            break;
        case Wake::Frame:
            if (Status s = pass.run(reader.step()); !s) co_return s;
            // The wait would find the burst's next frames ready at once: the other tasks of a
            // single processor (key input, the LED task) get their turn between two passes.
            if (pass.cut_short()) co_await asio::post(executor, asio::use_awaitable);
            break;
        case Wake::Keepalive:
            if (Status s = co_await write_all(socket, keepalive_frame()); !s) co_return s;
            break;
        case Wake::Liveness:
            co_return Error("Timer keepalive wait");
        }
    }
}

// One connection cycle; it succeeds only for a disabled panel.
asio::awaitable<Status> link_cycle(PanelId panel, PanelConfig config, std::shared_ptr<rt::Receiver<VelkEvent>> key_rx,
                                   rt::Sender<LedHandOver> led_tx, rt::Sender<LinkStatus> status_tx,
                                   LedHandOver pending)
{
    // Presses made while the panel had no connection are never sent.
    for (std::optional<VelkEvent> stale; key_rx->try_recv(stale) == rt::TryRecv::Value;) {
    }
    if (!config.enabled) co_return Status{};
    print(config.dst_adr + ":" + std::to_string(config.dst_port) + " " + std::string(panel_name(panel)) +
          " Connection ... \n");
    // Declared before the connection, so that the connection is closed when it reports down.
    LinkGuard guard(std::move(status_tx), panel);
    Result<tcp::socket> connected = co_await connect_server(config.dst_adr, config.dst_port);
    if (!connected) co_return std::move(connected).error();
    tcp::socket socket = std::move(connected).value();
    boost::system::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) co_return io_error(error);
    print("Connected: " + endpoint_text(peer) + "\n");
    co_return co_await exchange_frames(socket, panel, *key_rx, led_tx, pending, guard);
}

} // namespace

asio::awaitable<Result<tcp::socket>> connect_server(const std::string& host, std::uint16_t port)
{
    Result<std::vector<tcp::endpoint>> endpoints = co_await resolve(host, port);
    if (!endpoints) co_return std::move(endpoints).error();
    Error last("could not resolve to any addresses");
    for (const tcp::endpoint& endpoint : *endpoints) {
        tcp::socket socket(co_await asio::this_coro::executor);
        if (Status connected = co_await connect(socket, endpoint); !connected) {
            last = std::move(connected).error();
            continue;
        }
        if (Status checked = co_await handshake(socket); !checked) co_return std::move(checked).error();
        co_return std::move(socket);
    }
    co_return last;
}

asio::awaitable<Status> ctrl_panel(PanelId panel, PanelConfig config, rt::Receiver<VelkEvent> key_rx,
                                   rt::Receiver<PanelConfig> cfg_rx, rt::Sender<LedHandOver> led_tx,
                                   rt::Sender<LinkStatus> status_tx)
{
    const auto executor = co_await asio::this_coro::executor;
    // Shared with the running cycle, which the runtime may destroy after this task at shutdown.
    auto keys = std::make_shared<rt::Receiver<VelkEvent>>(std::move(key_rx));
    // Kept across cycles: a hand-over on its way when a connection ends is still taken whole.
    const auto pending = std::make_shared<PendingLeds>(panel);
    enum class Wake { Settings, CycleEnded };
    for (;;) {
        rt::JoinHandle cycle = rt::spawn(executor, link_cycle(panel, config, keys, led_tx, status_tx, pending));
        rt::Recv<PanelConfig> settings(cfg_rx);
        const bool new_settings = co_await rt::select(rt::branch<Wake::Settings>(settings),
                                                      rt::branch<Wake::CycleEnded>(cycle)) == Wake::Settings;
        if (new_settings) {
            cycle.cancel();
            co_await cycle.join();
        }
        // The runtime has reported the fault already.
        if (cycle.result().kind == rt::TaskResult::Kind::Fault) co_return Error("link cycle ended by a fatal fault");
        if (new_settings)
            config = std::move(*settings.value);
        else
            co_await rt::sleep_for(RECONNECT_PAUSE);
    }
}

void start_ctrl_panel(const asio::any_io_executor& strand, PanelId panel, PanelConfig config,
                      rt::Receiver<VelkEvent> key_rx, rt::Receiver<PanelConfig> cfg_rx, rt::Sender<LedHandOver> led_tx,
                      rt::Sender<LinkStatus> status_tx)
{
    rt::spawn(strand, ctrl_panel(panel, std::move(config), std::move(key_rx), std::move(cfg_rx), std::move(led_tx),
                                 std::move(status_tx)));
}
