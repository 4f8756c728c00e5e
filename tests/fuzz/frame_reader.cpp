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

struct Read {
    std::span<const std::uint8_t> bytes;
    bool whole_frames; // taken as the link takes the frames behind its first step
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Each read: one byte for its size (1 to 128) and how its frames are taken, then that
    // many stream bytes.
    std::vector<Read> reads;
    std::vector<std::uint8_t> stream;
    for (std::size_t at = 0; at < size;) {
        const std::size_t count = std::min<std::size_t>(data[at] % 128 + 1, size - at - 1);
        reads.push_back({{data + at + 1, count}, data[at] >= 128});
        stream.insert(stream.end(), data + at + 1, data + at + 1 + count);
        at += count + 1;
    }

    FrameBuffer buffer;
    std::size_t parsed = 0; // where the direct parse of `stream` stands
    std::size_t appended = 0;
    bool length_taken = false;
    const auto length_at = [&] {
        return std::uint32_t{stream[parsed]} << 24 | std::uint32_t{stream[parsed + 1]} << 16 |
               std::uint32_t{stream[parsed + 2]} << 8 | stream[parsed + 3];
    };
    const auto in_range = [](std::uint32_t length) { return length >= FRAME_SIZE && length <= FrameBuffer::MAX_FRAME; };
    const auto check_body = [&](std::span<const std::uint8_t> body, std::uint32_t length) {
        check(body.size() == length - 4);
        check(std::equal(body.begin(), body.end(), stream.begin() + parsed + 4));
        check(decode_frame(body).kind == body[1]);
        parsed += length;
        length_taken = false;
    };
    for (const Read& read : reads) {
        check(buffer.buffered() + read.bytes.size() <= FrameBuffer::MAX_FRAME - 5 + FrameBuffer::READ_CHUNK);
        std::copy(read.bytes.begin(), read.bytes.end(), buffer.room().begin());
        buffer.filled(read.bytes.size());
        appended += read.bytes.size();
        if (read.whole_frames) {
            while (std::optional<BufferedBody> body = buffer.take_body()) {
                const std::uint32_t length = length_at();
                check(body->ok() == in_range(length));
                if (!body->ok()) return 0; // the link ends here
                check_body(**body, length);
            }
            // A length field taken before the frame is whole.
            length_taken = buffer.buffered() < appended - parsed;
            continue;
        }
        while (std::optional<FrameStep> step = buffer.take()) {
            const std::uint32_t length = length_at();
            if (!length_taken) {
                check(step->ok() == in_range(length));
                if (!step->ok()) return 0;
                check(!step->value());
                length_taken = true;
                continue;
            }
            check(step->ok() && step->value());
            check_body(*step->value(), length);
        }
    }
    return 0;
}
