#pragma once
// Hands an owned descriptor to the runtime, which then waits on it and closes it with the stream.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "error.hpp"
#include "fd.hpp"

namespace io {

// On failure the descriptor is closed and the operating-system error returned alone.
Result<boost::asio::posix::stream_descriptor> make_stream(const boost::asio::any_io_executor& executor, UniqueFd fd);

} // namespace io
