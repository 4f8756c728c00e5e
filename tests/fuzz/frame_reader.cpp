// Arbitrary bytes in arbitrary read sizes through the reader's steps and the decoder,
// checked against a direct parse of the whole stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "frame_buffer.hpp"
#include "vgpi_api.hpp"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Each read: one byte for its size (1 to 256), then that many stream bytes.
    std::vector<std::span<const std::uint8_t>> reads;
    std::vector<std::uint8_t> stream;
    for (std::size_t at = 0; at < size;) {
        const std::size_t count = std::min<std::size_t>(data[at] % FrameBuffer::READ_CHUNK + 1, size - at - 1);
        reads.emplace_back(data + at + 1, count);
        stream.insert(stream.end(), data + at + 1, data + at + 1 + count);
        at += count + 1;
    }

    FrameBuffer buffer;
    std::size_t parsed = 0; // where the direct parse of `stream` stands
    bool length_taken = false;
    for (std::span<const std::uint8_t> read : reads) {
        check(buffer.buffered() + read.size() <= FrameBuffer::MAX_FRAME - 5 + FrameBuffer::READ_CHUNK);
        buffer.append(read);
        while (std::optional<FrameStep> step = buffer.take()) {
            const std::uint32_t length = std::uint32_t{stream[parsed]} << 24 | std::uint32_t{stream[parsed + 1]} << 16 |
                                         std::uint32_t{stream[parsed + 2]} << 8 | stream[parsed + 3];
            const bool in_range = length >= FRAME_SIZE && length <= FrameBuffer::MAX_FRAME;
            if (!length_taken) {
                check(step->ok() == in_range);
                if (!in_range) return 0; // the link ends here
                check(!step->value());
                length_taken = true;
                continue;
            }
            check(step->ok() && step->value() && step->value()->size() == length - 4);
            const std::vector<std::uint8_t>& body = *step->value();
            check(std::equal(body.begin(), body.end(), stream.begin() + parsed + 4));
            check(decode_frame(body).kind == body[1]);
            parsed += length;
            length_taken = false;
        }
    }
    return 0;
}
