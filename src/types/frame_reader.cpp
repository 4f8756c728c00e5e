/*
 * Turns a borrowed non-blocking TCP socket into a select branch that yields frame steps. poll
 * first hands out whole frames already buffered, then any error from the non-blocking setup, then
 * tries one read. arm and disarm manage a shared readiness wait whose completion wakes whichever
 * notifier is current. read_frame waits until poll succeeds and then returns step().
 */
#include "frame_reader.hpp"

#include <boost/asio/error.hpp>

#include "io_error.hpp"
#include "runtime/select.hpp"

namespace asio = boost::asio;

FrameReader::FrameReader(asio::ip::tcp::socket& socket) : socket_(socket)
{
    // A failure here is kept and reported by the first poll that finds no buffered frame.
    socket_.non_blocking(true, setup_error_);
}

bool FrameReader::poll()
{
    // Buffered frames come before any read, so bytes already received are still handed out after
    // end of stream.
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
    const std::span<std::uint8_t> room = buffer_.room();
    const std::size_t count = socket_.read_some(asio::buffer(room.data(), room.size()), error);
    // Nothing to read yet: not ready, so the select arms and waits.
    if (error == asio::error::would_block) return false;
    if (error == asio::error::eof) {
        ended_ = true;
        step_.emplace(no_frame_yet());
    } else if (error) {
        step_.emplace(io_error(error));
    } else {
        buffer_.filled(count);
        // A read that completed no frame is still a step; the next poll lets the buffer cut what
        // arrived.
        step_.emplace(no_frame_yet());
    }
    return true;
}

void FrameReader::arm(const rt::NotifierPtr& notifier)
{
    if (ended_) return;
    watch_->waiter = notifier;
    if (watch_->waiting) return;
    watch_->waiting = true;
    // The handler holds the shared Watch, not the reader, and waiting keeps a second wait from
    // being queued while one is pending.
    socket_.async_wait(asio::socket_base::wait_read, [watch = watch_](boost::system::error_code error) {
        watch->waiting = false;
        // An error completion, such as a cancelled wait, notifies nobody.
        if (!error) rt::notify(watch->waiter);
    });
}

void FrameReader::disarm() { watch_->waiter.reset(); }

asio::awaitable<FrameStep> FrameReader::read_frame()
{
    co_await rt::until_ready(*this);
    co_return step();
}
