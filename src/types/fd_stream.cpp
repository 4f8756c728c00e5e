#include "fd_stream.hpp"

namespace io {

Result<boost::asio::posix::stream_descriptor> make_stream(const boost::asio::any_io_executor& executor, UniqueFd fd)
{
    boost::asio::posix::stream_descriptor stream(executor);
    boost::system::error_code error;
    // A failed assign leaves the descriptor with us.
    stream.assign(fd.get(), error);
    if (error) return Error::os(error.value());
    fd.release();
    return stream;
}

} // namespace io
