/*
 * Opens and accepts TCP sockets whose descriptors get close-on-exec from the very system call that
 * creates them, then hands them to Asio. open_tcp makes the descriptor with socket() and
 * SOCK_CLOEXEC, and accept_tcp loops on accept4 with the same flag, waiting for readability when
 * nothing is queued. Both pass the descriptor through adopt, so the Asio object owns it only after
 * a successful assignment.
 */
#include "tcp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include <sys/socket.h>

#include "fd.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace io {

namespace {

// Must run right after the failing call, before anything else can overwrite errno.
error_code last_error() { return {errno, boost::system::system_category()}; }

// The socket takes the descriptor over only when the assignment succeeds.
template <class Socket>
error_code adopt(Socket& socket, const tcp& protocol, UniqueFd fd)
{
    error_code error;
    socket.assign(protocol, fd.get(), error);
    // Releasing only after a successful assign keeps the descriptor with the UniqueFd on failure.
    if (!error) fd.release();
    return error;
}

template <class Socket>
error_code open_cloexec(Socket& socket, const tcp& protocol)
{
    // For a stream socket the type becomes SOCK_STREAM | SOCK_CLOEXEC, so the flag exists from the
    // first instant.
    UniqueFd fd(::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol()));
    if (!fd) return last_error();
    return adopt(socket, protocol, std::move(fd));
}

// Failures that concern only the connection that was about to be taken.
bool try_again(int error)
{
    // accept4 reports these for a connection reset or abandoned while queued, or for an
    // interrupted call; the loop retries instead of failing the listener.
    return error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO || error == EINTR;
}

} // namespace

error_code open_tcp(tcp::socket& socket, const tcp& protocol) { return open_cloexec(socket, protocol); }

error_code open_tcp(tcp::acceptor& acceptor, const tcp& protocol) { return open_cloexec(acceptor, protocol); }

asio::awaitable<std::tuple<error_code, tcp::socket>> accept_tcp(tcp::acceptor& acceptor,
                                                                const asio::any_io_executor& executor)
{
    // The socket is built on `executor`, not on the acceptor's, so the connection is served there.
    tcp::socket socket(executor);
    error_code error;
    // A connection given up between the wake-up and the accept must not block the worker thread.
    if (!acceptor.native_non_blocking()) acceptor.native_non_blocking(true, error);
    // The loop ends on an adopted connection, on a hard accept error, or when switching the mode
    // or waiting fails.
    while (!error) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd fd(::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (fd) {
            // The peer's family picks the protocol for assign: an AF_INET6 peer gives tcp::v6().
            error = adopt(socket, peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), std::move(fd));
            break;
        }
        // errno is saved before any other call can change it.
        const int failure = errno;
        if (!try_again(failure)) {
            error = {failure, boost::system::system_category()};
            break;
        }
        // Only an empty queue waits for readability; ECONNABORTED, EPROTO and EINTR retry at once,
        // since another connection may already be queued.
        if (failure == EAGAIN || failure == EWOULDBLOCK)
            std::tie(error) = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    }
    // On error the socket is returned still closed.
    co_return std::tuple{error, std::move(socket)};
}

} // namespace io
