#pragma once
// The reader's steps that need no I/O: cutting received bytes into length fields and
// frame bodies.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error.hpp"

// One step: no frame yet (an empty optional), a frame body, or an error.
using FrameStep = Result<std::optional<std::vector<std::uint8_t>>>;
inline FrameStep no_frame_yet() { return FrameStep(std::nullopt); }

class FrameBuffer {
public:
    // The largest length field accepted, so that a destination cannot make the buffer
    // grow without bound.
    static constexpr std::uint32_t MAX_FRAME = 1024;
    // The most one read asks for.
    static constexpr std::size_t READ_CHUNK = 256;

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
