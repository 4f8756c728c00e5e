/*
 * Checks LedWord, which keeps a 32-bit word of LED drive lines and exposes it as four bytes, least
 * significant first. Each entry of LED_BITS names two lines, a and b. ColourA lights a, ColourB
 * lights b, ColourAB lights both, and Off clears both. Each test asserts the expected lines,
 * whether a row is set through set_led or through set_keys and set_panel. The last test maps key
 * numbers to KeyIndex and key_led_index values.
 */
#include <gtest/gtest.h>

#include "velk_leds.hpp"

using Bytes = std::array<std::uint8_t, 4>;

namespace {

// Rebuilds the word little-endian: {0x54, 0x15, 0x05, 0x50} gives 0x50051554. bytes[3] is widened
// first because a promoted uint8 shifted by 24 into an int would overflow for values of 0x80 and
// up.
std::uint32_t as_number(const Bytes& bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// line must stay below 32 for the shift to be defined.
std::uint32_t line_bit(std::uint32_t line) { return std::uint32_t{1} << line; }

constexpr LedColour ALL_COLOURS[] = {LedColour::Off, LedColour::ColourA, LedColour::ColourB, LedColour::ColourAB};

// Lines 0, 1, 14, 15 and 20 to 27.
constexpr std::uint32_t UNUSED_LINES = 0x0FF0C003;

} // namespace

TEST(LedWord, StartsDark) { EXPECT_EQ(LedWord().bytes(), (Bytes{0, 0, 0, 0})); }

// One word is reused, so each set_keys has to replace the previous colour. The final Off returning
// to all zeros shows the lines are cleared, not only ORed. ColourAB is the union of the other two:
// 0x54 | 0xA8 = 0xFC.
TEST(LedWord, AllKeysInOneColour)
{
    const std::pair<LedColour, Bytes> cases[] = {
        {LedColour::ColourA, {0x54, 0x15, 0x05, 0x50}},
        {LedColour::ColourB, {0xA8, 0x2A, 0x0A, 0xA0}},
        {LedColour::ColourAB, {0xFC, 0x3F, 0x0F, 0xF0}},
        {LedColour::Off, {0x00, 0x00, 0x00, 0x00}},
    };
    LedWord word;
    for (const auto& [colour, expected] : cases) {
        word.set_keys(colour);
        EXPECT_EQ(word.bytes(), expected) << static_cast<int>(colour);
    }
}

// Each row is tried on an all-dark word and on an all-lit word. In the lit case, only that row's
// two lines may change: the expected value is all with a and b cleared, then lit ORed back in.
TEST(LedWord, EachRowDrivesExactlyItsTwoLines)
{
    for (std::size_t index = 0; index < LED_BITS.size(); ++index) {
        const std::uint32_t a = line_bit(LED_BITS[index].a);
        const std::uint32_t b = line_bit(LED_BITS[index].b);
        const std::pair<LedColour, std::uint32_t> cases[] = {
            {LedColour::ColourA, a}, {LedColour::ColourB, b}, {LedColour::ColourAB, a | b}, {LedColour::Off, 0}};
        for (const auto& [colour, lit] : cases) {
            LedWord dark;
            dark.set_led(index, colour);
            EXPECT_EQ(as_number(dark.bytes()), lit) << "index " << index << " colour " << static_cast<int>(colour);

            LedWord bright;
            for (std::size_t other = 0; other < LED_BITS.size(); ++other) bright.set_led(other, LedColour::ColourAB);
            const std::uint32_t all = as_number(bright.bytes());
            bright.set_led(index, colour);
            EXPECT_EQ(as_number(bright.bytes()), (all & ~(a | b)) | lit)
                << "index " << index << " colour " << static_cast<int>(colour);
        }
    }
}

TEST(LedWord, RowsTenAndElevenShareLinesFourteenAndFifteenAreFree)
{
    LedWord word;
    for (std::size_t index = 0; index < LED_BITS.size(); ++index) word.set_led(index, LedColour::ColourAB);
    // Every row at ColourAB lights every line except 14 and 15, giving 0xFFFF3FFF.
    EXPECT_EQ(as_number(word.bytes()), ~(line_bit(14) | line_bit(15)));
    word.set_led(11, LedColour::Off);
    EXPECT_EQ(as_number(word.bytes()) & (line_bit(0) | line_bit(1)), 0u);
}

TEST(LedWord, PanelsKeepEachOther)
{
    LedWord word;
    word.set_keys(LedColour::ColourAB);
    word.set_panel(true, LedColour::Off);
    // Clearing the second panel removes byte 1's 0x03, byte 2 and byte 3 from the all-lit {0xFC,
    // 0x3F, 0x0F, 0xF0}, leaving the first panel's 0xFC, 0x3C.
    EXPECT_EQ(word.bytes(), (Bytes{0xFC, 0x3C, 0x00, 0x00}));

    LedWord split;
    split.set_panel(false, LedColour::ColourA);
    EXPECT_EQ(split.bytes(), (Bytes{0x54, 0x14, 0x00, 0x00}));
    split.set_panel(true, LedColour::ColourB);
    // The second panel adds 0x02, 0x0A, 0xA0 without disturbing the first panel's 0x54, 0x14. Both
    // panels in ColourA would sum to set_keys' {0x54, 0x15, 0x05, 0x50}.
    EXPECT_EQ(split.bytes(), (Bytes{0x54, 0x16, 0x0A, 0xA0}));
}

TEST(LedWord, KeyColourReplacesBothLines)
{
    LedWord word;
    // Key 4 of the second panel is index 5 + 4 = 9, whose lines show up as bits 0x01 and 0x02 of
    // byte 2.
    const std::size_t panel_2_key_5 = key_led_index(true, 4);
    const std::pair<LedColour, Bytes> steps[] = {
        {LedColour::ColourA, {0, 0, 0x01, 0}},
        {LedColour::ColourB, {0, 0, 0x02, 0}},
        {LedColour::ColourAB, {0, 0, 0x03, 0}},
        {LedColour::Off, {0, 0, 0, 0}},
    };
    // Going from ColourA to ColourB gives 0x02 and not 0x03, so set_led replaces both lines rather
    // than adding to them.
    for (const auto& [colour, expected] : steps) {
        word.set_led(panel_2_key_5, colour);
        EXPECT_EQ(word.bytes(), expected) << static_cast<int>(colour);
    }
}

TEST(LedWord, UnusedLinesStayDarkUnderKeyAndPanelOperations)
{
    // The word is never reset, so each check also covers whatever earlier colours left behind.
    LedWord word;
    for (LedColour colour : ALL_COLOURS) {
        for (bool second : {false, true}) {
            for (std::size_t key = 0; key < KEYS_PER_PANEL; ++key) {
                word.set_led(key_led_index(second, key), colour);
                EXPECT_EQ(as_number(word.bytes()) & UNUSED_LINES, 0u);
            }
            word.set_panel(second, colour);
            EXPECT_EQ(as_number(word.bytes()) & UNUSED_LINES, 0u);
        }
        word.set_keys(colour);
        EXPECT_EQ(as_number(word.bytes()) & UNUSED_LINES, 0u);
    }
}

TEST(KeyIndex, FromKeyNumber)
{
    // Key numbers 1 to 5 map to K0 to K4; 0, 6 and anything larger give no index.
    EXPECT_EQ(key_index_of(0), std::nullopt);
    EXPECT_EQ(key_index_of(1), KeyIndex::K0);
    EXPECT_EQ(key_index_of(5), KeyIndex::K4);
    EXPECT_EQ(key_index_of(6), std::nullopt);
    EXPECT_EQ(key_index_of(65535), std::nullopt);
    // The first panel's keys take indexes 0 to 4 and the second panel's start at 5.
    EXPECT_EQ(key_led_index(false, 4), 4u);
    EXPECT_EQ(key_led_index(true, 0), 5u);
}
