/*
 * Checks the link protocol helpers byte for byte. keepalive_frame and key_frame build fixed
 * 11-byte frames, HANDSHAKE is the greeting text, and decode_frame reads a frame body back into a
 * LinkFrame. parse_ipv4 turns dotted text into four octets or an error whose report text tells a
 * wrong field count from a failed number.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vgpi_api.hpp"

using Bytes = std::vector<std::uint8_t>;

// Copies a fixed array into a vector so it compares against a braced byte list and prints readably
// on failure.
template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) { return Bytes(a.begin(), a.end()); }

TEST(LinkFrames, SentFramesByteByByte)
{
    // Each frame opens with a 4-byte big-endian 11, the size of the whole frame. Next come a byte,
    // a kind (0x00 keepalive, 0x02 key), a 16-bit big-endian key, 0x01, and a 16-bit big-endian
    // value. For example, key_frame(258, 772) puts 0x01 0x02 and 0x03 0x04.
    EXPECT_EQ(bytes(keepalive_frame()), (Bytes{0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(bytes(key_frame(5, 1)), (Bytes{0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x00, 0x05, 0x01, 0x00, 0x01}));
    EXPECT_EQ(bytes(key_frame(3, 1)), (Bytes{0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x00, 0x03, 0x01, 0x00, 0x01}));
    EXPECT_EQ(bytes(key_frame(258, 772)), (Bytes{0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x02, 0x01, 0x03, 0x04}));
    EXPECT_EQ(std::string(HANDSHAKE.begin(), HANDSHAKE.end()), "VELK5827");
}

// Bodies are given without the 4-byte length. LinkFrame takes the kind from byte 1 and two
// big-endian 16-bit fields from bytes 2–3 and 5–6. Trailing bytes beyond 7 are ignored.
TEST(LinkFrames, DecodeTable)
{
    const struct {
        Bytes body;
        LinkFrame expected;
    } cases[] = {
        {{0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00}, {1, 0, 0}},
        {{0xFF, 0x02, 0x00, 0x03, 0xFF, 0x00, 0x02}, {2, 3, 2}},  // bytes 0 and 4 are not looked at
        {{0x00, 0x02, 0x00, 0x04, 0x01, 0x00, 0x03, 0xAA, 0xBB}, {2, 4, 3}},  // a 9-byte body
        {{0x00, 0x07, 0xAB, 0xCD, 0x01, 0x12, 0x34}, {7, 0xABCD, 0x1234}},    // big-endian, any kind
    };
    for (const auto& c : cases) EXPECT_EQ(decode_frame(c.body), c.expected) << ::testing::PrintToString(c.body);
}

TEST(LinkFrames, DecodesWhatItBuilds)
{
    const auto sent = key_frame(2, 3);
    // subspan(4) drops the length prefix. key_frame(2, 3) then decodes as kind 2, key 2, value 3.
    EXPECT_EQ(decode_frame(std::span(sent).subspan(4)), (LinkFrame{2, 2, 3}));
}

// A text must split on dots into exactly four fields, or the count error is reported. Empty text,
// a leading or trailing dot, and "localhost" all fail the count. Each field then has to be a whole
// number from 0 to 255, with any leading zeros and one optional '+'. "..." passes the count with
// four empty fields and fails conversion, as does "1..2.3".
TEST(ParseIpv4, TableOfCases)
{
    using Octets = std::array<std::uint8_t, 4>;
    const std::string wrong_count = "IP address error: Wrong number of characters";
    const std::string not_int = "IP address error: Failed conversion to int";
    const struct {
        std::string_view text;
        std::optional<Octets> octets;
        std::string error;
    } cases[] = {
        {"192.168.1.10", Octets{192, 168, 1, 10}, ""},
        {"010.1.1.1", Octets{10, 1, 1, 1}, ""},
        {"0000.0.0.255", Octets{0, 0, 0, 255}, ""},
        {"+1.2.3.4", Octets{1, 2, 3, 4}, ""},
        {"+1.+2.+3.+4", Octets{1, 2, 3, 4}, ""},
        {"00000000000000000000001.2.3.4", Octets{1, 2, 3, 4}, ""},
        {" 1.2.3.4", std::nullopt, not_int},
        {"1.2.3.4 ", std::nullopt, not_int},
        {"1.2.3.-4", std::nullopt, not_int},
        {"1..2.3", std::nullopt, not_int},
        {"256.1.1.1", std::nullopt, not_int},
        {"1.2.3.+", std::nullopt, not_int},
        {"++1.2.3.4", std::nullopt, not_int},
        {"1.2.3.99999999999999999999999", std::nullopt, not_int},
        {"a.b.c.d", std::nullopt, not_int},
        {"1.2.3", std::nullopt, wrong_count},
        {"1.2.3.4.", std::nullopt, wrong_count},
        {".1.2.3.4", std::nullopt, wrong_count},
        {"1.2.3.4.5", std::nullopt, wrong_count},
        {"", std::nullopt, wrong_count},
        {"...", std::nullopt, not_int},
        {"localhost", std::nullopt, wrong_count},
    };
    // Successful cases compare octets; failing ones compare the exact text of the error report.
    for (const auto& c : cases) {
        Result<Octets> got = parse_ipv4(c.text);
        if (c.octets) {
            ASSERT_TRUE(got.ok()) << c.text;
            EXPECT_EQ(*got, *c.octets) << c.text;
        } else {
            ASSERT_FALSE(got.ok()) << c.text;
            EXPECT_EQ(got.error().report(), c.error) << c.text;
        }
    }
}
