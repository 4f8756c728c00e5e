/*
 * Builds and reads link frames and checks IPv4 text. An outgoing frame is 11 bytes: a big-endian
 * length 0, 0, 0, 11, a zero byte, the kind, value1 high then low, a constant 0x01, value2 high
 * then low. decode_frame reads the same layout from a body without the length field, so every
 * offset is 4 less.
 */
#include "vgpi_api.hpp"

#include <cassert>

#include "decimal.hpp"
#include "panel_error.hpp"

namespace {

std::array<std::uint8_t, FRAME_SIZE> frame(FrameKind kind, std::uint16_t value1, std::uint16_t value2)
{
    return {0x00,
            0x00,
            0x00,
            FRAME_SIZE,
            0x00,
            static_cast<std::uint8_t>(kind),
            static_cast<std::uint8_t>(value1 >> 8),
            static_cast<std::uint8_t>(value1),
            0x01,
            static_cast<std::uint8_t>(value2 >> 8),
            static_cast<std::uint8_t>(value2)};
}

// High byte 0x01 and low byte 0x2C give 300.
std::uint16_t be16(std::uint8_t high, std::uint8_t low) { return static_cast<std::uint16_t>(high << 8 | low); }

} // namespace

std::array<std::uint8_t, FRAME_SIZE> key_frame(std::uint16_t key, std::uint16_t value2)
{
    return frame(FrameKind::Command, key, value2);
}

std::array<std::uint8_t, FRAME_SIZE> keepalive_frame() { return frame(FrameKind::Keepalive, 0, 0); }

LinkFrame decode_frame(std::span<const std::uint8_t> body)
{
    assert(body.size() >= FRAME_BODY_SIZE);
    // Byte 1 is the kind, bytes 2 and 3 value1, byte 4 is skipped, bytes 5 and 6 value2.
    return {body[1], be16(body[2], body[3]), be16(body[5], body[6])};
}

Result<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text)
{
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    for (std::size_t start = 0;; ++count) {
        const std::size_t dot = text.find('.', start);
        if (count < parts.size()) parts[count] = text.substr(start, dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // "1.2.3" and "1.2.3.4.5" fail here, before any part is converted.
    if (count + 1 != parts.size()) return Error(PanelError::ip("Wrong number of characters"));

    std::array<std::uint8_t, 4> octets;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The limit of 255 keeps the cast below from cutting the value.
        Result<std::uint64_t> octet = parse_decimal(parts[i], 255);
        if (!octet) return Error(PanelError::ip("Failed conversion to int"));
        octets[i] = static_cast<std::uint8_t>(*octet);
    }
    return octets;
}
