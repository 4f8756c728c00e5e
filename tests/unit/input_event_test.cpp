/*
 * Checks that parse_input_event turns a byte span into an InputEvent. Fields are read
 * little-endian in record order, and the last one is a signed 32-bit value. Only the first 16
 * bytes of a longer buffer are read. A buffer shorter than 16 bytes gives an error with a fixed
 * report.
 */
#include <gtest/gtest.h>

#include <vector>

#include "input_event.hpp"

TEST(ParseInputEvent, LittleEndianFieldsInRecordOrder)
{
    const std::uint8_t record[] = {0x78, 0x56, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01,
                                   0x01, 0x00, 0x22, 0x00, 0x01, 0x00, 0x00, 0x00};
    // The first eight bytes give 0x12345678 and 0x01020304. The next four give 1 and 34, and the
    // last four give 1, as the expected InputEvent shows.
    Result<InputEvent> event = parse_input_event(record);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(event.value(), (InputEvent{0x12345678, 0x01020304, 1, 34, 1}));
}

TEST(ParseInputEvent, ValueIsSigned)
{
    const std::pair<std::array<std::uint8_t, 4>, std::int32_t> cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {{0x00, 0x00, 0x00, 0x80}, INT32_MIN},
        {{0xFF, 0xFF, 0xFF, 0x7F}, INT32_MAX},
        {{0x02, 0x00, 0x00, 0x00}, 2},
    };
    for (const auto& [bytes, expected] : cases) {
        // Bytes 8 to 11 read as 0xFFFF and 0xFFFE, which shows the two 16-bit fields stay
        // unsigned. Only the four bytes copied in at offset 12 carry a sign.
        std::uint8_t record[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFE, 0xFF};
        std::copy(bytes.begin(), bytes.end(), record + 12);
        Result<InputEvent> event = parse_input_event(record);
        ASSERT_TRUE(event.ok());
        EXPECT_EQ(event.value().value, expected);
        EXPECT_EQ(event.value().type, 0xFFFF);
        EXPECT_EQ(event.value().code, 0xFFFE);
    }
}

TEST(ParseInputEvent, LongerBufferReadsTheFirstRecord)
{
    std::vector<std::uint8_t> buffer(20, 0xAA);
    // The four 0xAA bytes past offset 15 are never read. If they were, the expected zero fields
    // would not hold.
    std::fill(buffer.begin(), buffer.begin() + 16, 0);
    buffer[10] = 15;
    Result<InputEvent> event = parse_input_event(buffer);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(event.value(), (InputEvent{0, 0, 0, 15, 0}));
}

TEST(ParseInputEvent, ShortBufferIsAKeyReadError)
{
    const std::vector<std::uint8_t> record(16, 0);
    // Every size below 16 fails the same way, including 15, so no partial record is accepted.
    for (std::size_t size : {0u, 4u, 11u, 15u}) {
        Result<InputEvent> event = parse_input_event(std::span(record).first(size));
        ASSERT_FALSE(event.ok()) << size;
        EXPECT_EQ(event.error().report(), "Key read error: Failed conversion to int") << size;
    }
}
