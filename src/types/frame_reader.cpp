#include "frame_reader.hpp"

#include <boost/asio/error.hpp>
#include <string>

#include "io_error.hpp"
#include "runtime/select.hpp"
#include "vgpi_api.hpp"

namespace asio = boost::asio;

namespace {

FrameStep no_frame_yet() { return FrameStep(std::nullopt); }

std::uint32_t be32(const std::uint8_t* bytes)
{
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

} // namespace

std::optional<FrameStep> FrameBuffer::take()
{
    if (const Body* body = std::get_if<Body>(&state_)) {
        if (buffer_.size() < body->n) return std::nullopt;
        const auto end = buffer_.begin() + body->n;
        std::vector<std::uint8_t> frame(buffer_.begin(), end);
        buffer_.erase(buffer_.begin(), end);
        state_ = Header{};
        return FrameStep(std::move(frame));
    }
    if (buffer_.size() < 4) return std::nullopt;
    const std::uint32_t length = be32(buffer_.data());
    buffer_.erase(buffer_.begin(), buffer_.begin() + 4);
    if (length < FRAME_SIZE || length > MAX_FRAME)
        return FrameStep(Error("Frame length " + std::to_string(length) + " out of range"));
    state_ = Body{length - 4};
    return no_frame_yet();
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

FrameReader::FrameReader(asio::ip::tcp::socket& socket) : socket_(socket)
{
    socket_.non_blocking(true, setup_error_);
}

bool FrameReader::poll()
{
    if (std::optional<FrameStep> taken = buffer_.take()) {
        step_.emplace(std::move(*taken));
        return true;
    }
    if (setup_error_) {
        step_.emplace(io_error(setup_error_));
        return true;
    }
    // After end of stream nothing more can arrive; staying not ready keeps the link's
    // loop from turning until its liveness limit.
    if (ended_) return false;
    boost::system::error_code error;
    const std::size_t count = socket_.read_some(asio::buffer(chunk_), error);
    if (error == asio::error::would_block) return false;
    if (error == asio::error::eof) {
        ended_ = true;
        step_.emplace(no_frame_yet());
    } else if (error) {
        step_.emplace(io_error(error));
    } else {
        buffer_.append(std::span(chunk_.data(), count));
        step_.emplace(no_frame_yet());
    }
    return true;
}

void FrameReader::arm(const rt::NotifierPtr& notifier)
{
    if (ended_) return;
    socket_.async_wait(asio::socket_base::wait_read, [notifier](boost::system::error_code error) {
        if (!error) notifier->notify();
    });
}

void FrameReader::disarm()
{
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

asio::awaitable<FrameStep> FrameReader::read_frame()
{
    co_await rt::select(*this);
    co_return step();
}
