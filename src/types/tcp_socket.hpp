#pragma once
// TCP sockets that the commands of the hard reset do not inherit. Asio opens and accepts without
// close-on-exec, and setting the flag afterwards leaves a moment in which a command started from
// another worker thread takes the socket along, so the call that makes the descriptor sets it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <tuple>

namespace io {

// `socket` and `acceptor` are closed before the call and open for `protocol` after it succeeds.
boost::system::error_code open_tcp(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);
boost::system::error_code open_tcp(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol);

// The next connection on the listening `acceptor`, served on `executor`. A connection that was
// given up before it was taken is skipped, as Asio's own accept does.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
accept_tcp(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& executor);

} // namespace io
