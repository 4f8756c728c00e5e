/*
 * Splits a byte stream into frames, each a 4-byte big-endian length that counts itself, followed
 * by length minus 4 bytes of body. A two-state machine alternates between reading the length field
 * (Header) and waiting for the whole body (Body). take reports the length step and the body step
 * separately and copies the body out. take_body does both steps in one call and returns a view
 * into the buffer instead. room and filled bracket each read, with room compacting or growing the
 * storage first.
 */
#include "frame_buffer.hpp"

#include <algorithm>
#include <string>

#include "vgpi_api.hpp"

namespace {

std::uint32_t be32(const std::uint8_t* bytes)
{
    // Most significant byte first: bytes 00 00 00 0C give 12.
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

} // namespace

std::optional<Status> FrameBuffer::take_length()
{
    // A partial length field stays buffered with begin_ unmoved, so a later call retries once more
    // bytes have arrived.
    if (buffered() < 4) return std::nullopt;
    const std::uint32_t length = be32(bytes_.data() + begin_);
    // The four bytes are consumed even when the length is rejected; the state then stays Header.
    begin_ += 4;
    if (length < FRAME_SIZE || length > MAX_FRAME)
        return Status(Error("Frame length " + std::to_string(length) + " out of range"));
    // The body is what remains after the field itself: a length of 12 leaves an 8-byte body.
    state_ = Body{length - 4};
    return Status{};
}

std::optional<std::span<const std::uint8_t>> FrameBuffer::take_whole_body()
{
    // Body state only: std::get throws in Header state, so both callers check or set the state
    // first.
    const std::uint32_t n = std::get<Body>(state_).n;
    if (buffered() < n) return std::nullopt;
    // The span points into bytes_, so the next room() that moves or resizes bytes_ invalidates it.
    const std::span<const std::uint8_t> body(bytes_.data() + begin_, n);
    begin_ += n;
    state_ = Header{};
    return body;
}

std::optional<FrameStep> FrameBuffer::take()
{
    if (std::holds_alternative<Body>(state_)) {
        const std::optional<std::span<const std::uint8_t>> body = take_whole_body();
        if (!body) return std::nullopt;
        // Copied so that the step outlives later changes to the buffer.
        return FrameStep(std::vector<std::uint8_t>(body->begin(), body->end()));
    }
    std::optional<Status> length = take_length();
    if (!length) return std::nullopt;
    if (!*length) return FrameStep(std::move(*length).error());
    // An accepted length field is a step of its own with no frame; its body comes on a later call.
    return no_frame_yet();
}

std::optional<BufferedBody> FrameBuffer::take_body()
{
    // If an earlier call took the length but not yet the body, the state is already Body and this
    // goes straight to the body.
    if (std::holds_alternative<Header>(state_)) {
        std::optional<Status> length = take_length();
        if (!length) return std::nullopt;
        if (!*length) return BufferedBody(std::move(*length).error());
    }
    std::optional<std::span<const std::uint8_t>> body = take_whole_body();
    if (!body) return std::nullopt;
    return BufferedBody(*body);
}

std::span<std::uint8_t> FrameBuffer::room()
{
    // What is left of a frame moves to the front, so the buffer stays within one frame
    // and one read.
    if (bytes_.size() - end_ < READ_CHUNK && begin_ > 0) {
        // Compaction example: begin_ 10 and end_ 15 move the 5 unread bytes to the front, leaving
        // begin_ 0 and end_ 5.
        std::copy(bytes_.begin() + begin_, bytes_.begin() + end_, bytes_.begin());
        end_ -= begin_;
        begin_ = 0;
    }
    // Grows only when compaction did not free READ_CHUNK bytes, to exactly end_ plus READ_CHUNK.
    if (bytes_.size() - end_ < READ_CHUNK) bytes_.resize(end_ + READ_CHUNK);
    return std::span(bytes_.data() + end_, READ_CHUNK);
}
