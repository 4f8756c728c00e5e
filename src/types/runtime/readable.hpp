#pragma once
// Waits until a descriptor can be read; cancellation at shutdown is passed on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "error.hpp"

namespace rt {

boost::asio::awaitable<Status> wait_readable(boost::asio::posix::stream_descriptor& stream);

} // namespace rt
