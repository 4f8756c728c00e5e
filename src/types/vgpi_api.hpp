#pragma once
// The link-frame codec and the IPv4 check of a destination address.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "error.hpp"

// "VELK5827": sent first by the destination on every connection; the daemon checks it and
// echoes it back.
inline constexpr std::array<std::uint8_t, 8> HANDSHAKE{0x56, 0x45, 0x4C, 0x4B, 0x35, 0x38, 0x32, 0x37};

inline constexpr std::size_t FRAME_SIZE = 11;
// A frame without its 4-byte length field.
inline constexpr std::size_t FRAME_BODY_SIZE = FRAME_SIZE - 4;

enum class FrameKind : std::uint8_t { Keepalive = 0, KeepaliveAnswer = 1, Command = 2 };

// A received frame; `kind` stays a byte because any value may arrive.
struct LinkFrame {
    std::uint8_t kind;
    std::uint16_t value1;
    std::uint16_t value2;
    bool operator==(const LinkFrame&) const = default;
};

std::array<std::uint8_t, FRAME_SIZE> key_frame(std::uint16_t key, std::uint16_t value2);
std::array<std::uint8_t, FRAME_SIZE> keepalive_frame();

// `body` must hold at least FRAME_BODY_SIZE bytes; bytes behind them are ignored.
LinkFrame decode_frame(std::span<const std::uint8_t> body);

// Four dot-separated parts, each `parse_decimal` text of at most 255. Fails with the
// display text of PanelError::ip("Wrong number of characters") or
// PanelError::ip("Failed conversion to int").
Result<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
