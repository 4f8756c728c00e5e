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

// A whole frame's body inside the buffer, valid until the buffer next changes, or the
// error of its length field.
using BufferedBody = Result<std::span<const std::uint8_t>>;

class FrameBuffer {
public:
    // The largest length field accepted, so that a destination cannot make the buffer
    // grow without bound.
    static constexpr std::uint32_t MAX_FRAME = 1024;
    // The most one read asks for: a burst of frames costs one read per this many bytes.
    static constexpr std::size_t READ_CHUNK = 16384;

    // A length field, or the body it announced, when the buffer holds it whole;
    // nullopt when more bytes are needed. A length field outside 11 to MAX_FRAME is
    // an error.
    std::optional<FrameStep> take();
    // Both steps of the next frame at once, without copying its body; nullopt when the
    // buffer holds no whole frame (a length field may have been taken).
    std::optional<BufferedBody> take_body();

    // READ_CHUNK bytes of free room at the end, for a read to fill; then filled(count).
    std::span<std::uint8_t> room();
    void filled(std::size_t count) { end_ += count; }

    std::size_t buffered() const { return end_ - begin_; }

private:
    struct Header {};
    struct Body {
        std::uint32_t n;
    };

    // Header state only: nullopt when fewer than 4 bytes are buffered.
    std::optional<Status> take_length();
    // Body state only: nullopt when the body is not whole yet.
    std::optional<std::span<const std::uint8_t>> take_whole_body();

    // Received bytes not yet taken are bytes_[begin_, end_); the rest is free room.
    std::vector<std::uint8_t> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::variant<Header, Body> state_ = Header{};
};
