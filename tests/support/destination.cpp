/*
 * A listening TCP endpoint that a test hands to the daemon as a destination: it binds an ephemeral
 * port on the given address, accepts one peer, and reads or writes with time limits. Each wait
 * races the operation against a steady_timer with the || operator, which cancels whichever loses.
 */
#include "support/destination.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <tuple>
#include <utility>

#include "vgpi_api.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Port 0 lets the system pick a free port.
Destination::Destination(const asio::any_io_executor& executor, const char* address)
    : acceptor(executor, {asio::ip::make_address(address), 0}), peer(executor)
{
}

PanelConfig Destination::config() const { return {port(), acceptor.local_endpoint().address().to_string(), true}; }

asio::awaitable<bool> Destination::accept(std::chrono::milliseconds limit)
{
    asio::steady_timer timer(acceptor.get_executor(), limit);
    auto result = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer won and the accept was cancelled.
    if (result.index() != 0) co_return false;
    auto [error, socket] = std::move(std::get<0>(result));
    if (error) co_return false;
    peer = std::move(socket);
    co_return true;
}

asio::awaitable<Received> Destination::read(std::size_t count, std::chrono::milliseconds limit)
{
    Received received{{}, Bytes(count)};
    asio::steady_timer timer(acceptor.get_executor(), limit);
    auto result = co_await (asio::async_read(peer, asio::buffer(received.bytes), asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // On a timeout, any bytes already read are discarded.
    if (result.index() != 0) co_return Received{asio::error::timed_out, {}};
    auto [error, got] = std::get<0>(result);
    received.error = error;
    // Cut to what arrived before an error such as end of stream.
    received.bytes.resize(got);
    co_return received;
}

// A blocking write that throws on error.
void Destination::send(const Bytes& bytes) { asio::write(peer, asio::buffer(bytes)); }

asio::awaitable<bool> Destination::connect_link()
{
    if (!co_await accept()) co_return false;
    const Bytes handshake(HANDSHAKE.begin(), HANDSHAKE.end());
    send(handshake);
    const Received echo = co_await read(handshake.size());
    // Succeeds only when the peer echoes the handshake back byte for byte.
    co_return echo.bytes == handshake;
}

asio::awaitable<bool> Destination::closed(std::chrono::milliseconds limit)
{
    // Single bytes are read and thrown away. Any error, end of stream included, means the peer
    // closed, while silence for the whole limit means it is still open.
    for (;;) {
        const Received received = co_await read(1, limit);
        if (received.error == asio::error::timed_out) co_return false;
        if (received.error) co_return true;
    }
}
