#pragma once
// The far end of a panel link for component tests: a loopback listener and the connection it
// accepted last, with reads that give up after a limit.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "config.hpp"

using Bytes = std::vector<std::uint8_t>;

// What a read of the destination got: the bytes, or how it ended.
struct Received {
    boost::system::error_code error; // timed_out when nothing came in time
    Bytes bytes;
};

struct Destination {
    // Listens on a free port of `address`.
    explicit Destination(const boost::asio::any_io_executor& executor, const char* address = "127.0.0.1");

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    // Settings that make a link connect here.
    PanelConfig config() const;

    // False when no connection came within the limit.
    boost::asio::awaitable<bool> accept(std::chrono::milliseconds limit = std::chrono::seconds(5));
    boost::asio::awaitable<Received> read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
    void send(const Bytes& bytes);

    // Accepts the link and completes its handshake; false if anything went wrong.
    boost::asio::awaitable<bool> connect_link();
    // True once the link has closed its connection, within the limit.
    boost::asio::awaitable<bool> closed(std::chrono::milliseconds limit = std::chrono::seconds(5));

    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ip::tcp::socket peer;
};
