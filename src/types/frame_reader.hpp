#pragma once
// Cuts the bytes a destination sends into frame bodies, one step per call.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error.hpp"
#include "runtime/notifier.hpp"

// One step: no frame yet (an empty optional), a frame body, or an error.
using FrameStep = Result<std::optional<std::vector<std::uint8_t>>>;

// The steps that need no I/O, over the bytes received so far.
class FrameBuffer {
public:
    // The largest length field accepted, so that a destination cannot make the buffer
    // grow without bound.
    static constexpr std::uint32_t MAX_FRAME = 1024;

    // A length field, or the body it announced, when the buffer holds it whole;
    // nullopt when more bytes are needed. A length field outside 11 to MAX_FRAME is
    // an error.
    std::optional<FrameStep> take();
    void append(std::span<const std::uint8_t> bytes);
    std::size_t buffered() const { return buffer_.size(); }

private:
    struct Header {};
    struct Body {
        std::uint32_t n;
    };

    std::vector<std::uint8_t> buffer_;
    std::variant<Header, Body> state_ = Header{};
};

// The reader of one connection, usable as a select branch: poll() completes a step if it
// can without waiting, and its result is then in step(). Abandoning a wait loses nothing.
class FrameReader {
public:
    static constexpr std::size_t READ_CHUNK = 256;

    // `socket` is borrowed and switched to non-blocking reads.
    explicit FrameReader(boost::asio::ip::tcp::socket& socket);

    bool poll();
    void arm(const rt::NotifierPtr& notifier);
    void disarm();
    // The result of the step that poll() completed.
    FrameStep step() { return std::move(*step_); }

    // One step, waiting for bytes when it has to.
    boost::asio::awaitable<FrameStep> read_frame();

private:
    boost::asio::ip::tcp::socket& socket_;
    FrameBuffer buffer_;
    std::array<std::uint8_t, READ_CHUNK> chunk_;
    std::optional<FrameStep> step_;
    boost::system::error_code setup_error_;
    bool ended_ = false;
};
