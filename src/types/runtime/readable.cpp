/*
 * Awaits readiness of a descriptor and maps the wait's error code to a Status, letting
 * cancellation escape as an exception.
 */
#include "readable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace rt {

asio::awaitable<Status> wait_readable(asio::posix::stream_descriptor& stream)
{
    const auto [error] =
        co_await stream.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    // Rethrown so that the enclosing task ends as Cancelled rather than Failed.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return Error::os(error.value());
    co_return Status{};
}

} // namespace rt
