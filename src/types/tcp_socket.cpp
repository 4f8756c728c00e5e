#include "tcp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace io {

namespace {

error_code last_error() { return {errno, boost::system::system_category()}; }

template <class Socket>
error_code open_cloexec(Socket& socket, const tcp& protocol)
{
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return last_error();
    error_code error;
    socket.assign(protocol, fd, error);
    if (error) ::close(fd);
    return error;
}

// Failures that concern only the connection that was about to be taken.
bool try_again(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO || error == EINTR;
}

} // namespace

error_code open_tcp(tcp::socket& socket, const tcp& protocol) { return open_cloexec(socket, protocol); }

error_code open_tcp(tcp::acceptor& acceptor, const tcp& protocol) { return open_cloexec(acceptor, protocol); }

asio::awaitable<std::tuple<error_code, tcp::socket>> accept_tcp(tcp::acceptor& acceptor,
                                                                const asio::any_io_executor& executor)
{
    tcp::socket socket(executor);
    error_code error;
    // A connection given up between the wake-up and the accept must not block the worker thread.
    if (!acceptor.native_non_blocking()) acceptor.native_non_blocking(true, error);
    while (!error) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
            if (error) ::close(fd);
            break;
        }
        const int failure = errno;
        if (!try_again(failure)) {
            error = {failure, boost::system::system_category()};
            break;
        }
        if (failure == EAGAIN || failure == EWOULDBLOCK)
            std::tie(error) = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    }
    co_return std::tuple{error, std::move(socket)};
}

} // namespace io
