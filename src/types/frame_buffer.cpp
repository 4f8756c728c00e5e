#include "frame_buffer.hpp"

#include <string>

#include "vgpi_api.hpp"

namespace {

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

