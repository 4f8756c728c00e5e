// Sockets made by the link and the web server are not inherited by started commands.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <optional>
#include <tuple>
#include <utility>

#include "tcp_socket.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Reads the descriptor flags with F_GETFD and tests FD_CLOEXEC, the flag that makes exec close the
// descriptor in the started program.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::tuple<boost::system::error_code, tcp::socket> accept_once(asio::io_context& context, tcp::acceptor& acceptor)
{
    // The coroutine fills this whether the accept succeeds or fails. run returns once no work is
    // left, so by the next line the value is set.
    std::optional<std::tuple<boost::system::error_code, tcp::socket>> accepted;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { accepted.emplace(co_await io::accept_tcp(acceptor, context.get_executor())); },
        asio::detached);
    context.run();
    return std::move(*accepted);
}

TEST(TcpSocket, ListenerClientAndAcceptedConnectionAreCloseOnExec)
{
    asio::io_context context;
    tcp::acceptor acceptor(context);
    ASSERT_FALSE(io::open_tcp(acceptor, tcp::v4()));
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    tcp::socket client(context);
    ASSERT_FALSE(io::open_tcp(client, tcp::v4()));
    client.connect(acceptor.local_endpoint());

    // The client has already connected into the listen backlog, so this one accept completes on
    // the calling thread without a second thread.
    auto [error, connection] = accept_once(context, acceptor);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(connection.remote_endpoint(), client.local_endpoint());

    const std::pair<const char*, int> sockets[] = {
        {"listener", acceptor.native_handle()},
        {"client", client.native_handle()},
        {"accepted", connection.native_handle()},
    };
    for (const auto& [name, fd] : sockets) EXPECT_TRUE(close_on_exec(fd)) << name;
}

TEST(TcpSocket, AcceptOnAClosedListenerFails)
{
    asio::io_context context;
    tcp::acceptor acceptor(context);
    // The acceptor is never opened; the test expects the returned error code to be set rather than
    // an exception.
    EXPECT_TRUE(std::get<0>(accept_once(context, acceptor)));
}

} // namespace
