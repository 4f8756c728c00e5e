#pragma once
// Cuts the bytes a destination sends into frame bodies, one step per call.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "frame_buffer.hpp"
#include "runtime/notifier.hpp"

// The reader of one connection, usable as a select branch: poll() completes a step if it
// can without waiting, and its result is then in step(). Abandoning a wait loses nothing.
class FrameReader {
public:
    // `socket` is borrowed and switched to non-blocking reads.
    explicit FrameReader(boost::asio::ip::tcp::socket& socket);

    bool poll();
    void arm(const rt::NotifierPtr& notifier);
    void disarm();
    // The result of the step that poll() completed.
    FrameStep step() { return std::move(*step_); }
    // The next whole frame already received, both steps at once and without I/O; its body
    // stays valid until the reader is used again. nullopt when none is buffered whole.
    std::optional<BufferedBody> take_buffered() { return buffer_.take_body(); }

    // One step, waiting for bytes when it has to.
    boost::asio::awaitable<FrameStep> read_frame();

private:
    // The readiness wait outlives a select that ends on another branch: cancelling it on every
    // such wait would queue an aborted completion, and wake a worker for it, every time.
    struct Watch {
        rt::NotifierPtr waiter; // the armed wait's, if any
        bool waiting = false;
    };

    boost::asio::ip::tcp::socket& socket_;
    std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
    FrameBuffer buffer_;
    std::optional<FrameStep> step_;
    boost::system::error_code setup_error_;
    bool ended_ = false;
};
