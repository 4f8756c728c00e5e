/*
 * Checks that parse_led_command maps a LedCommand either to a zero-based key index, a colour and
 * the panel it came with, or to nothing. Keys 1 to 5 map to indices 0 to 4. Colours 0 to 3 map to
 * Off, ColourA, ColourB and ColourAB. Key 0, keys 6 and 7, and colours 4 and above give nothing.
 * For example, key 5 with colour 2 gives index 4 and ColourB.
 */
#include "led_command.hpp"

#include <gtest/gtest.h>

TEST(ParseLedCommand, KeyThenColourRange)
{
    struct Case {
        LedCommand command;
        std::optional<std::size_t> key_index;
        LedColour colour;
    };
    const Case cases[] = {
        {{1, 0, PanelId::First}, 0, LedColour::Off},
        {{5, 2, PanelId::Second}, 4, LedColour::ColourB},
        {{3, 1, PanelId::First}, 2, LedColour::ColourA},
        {{4, 3, PanelId::Second}, 3, LedColour::ColourAB},
        {{0, 1, PanelId::First}, std::nullopt, LedColour::Off},
        {{6, 1, PanelId::First}, std::nullopt, LedColour::Off},
        {{7, 9, PanelId::First}, std::nullopt, LedColour::Off},
        {{2, 4, PanelId::First}, std::nullopt, LedColour::Off},
        {{2, 65535, PanelId::Second}, std::nullopt, LedColour::Off},
    };
    for (const Case& c : cases) {
        auto parsed = parse_led_command(c.command);
        ASSERT_EQ(parsed.has_value(), c.key_index.has_value()) << c.command.key << "/" << c.command.colour;
        // A refused command has no fields to compare. The has_value check above has already
        // matched the expected outcome.
        if (!parsed) continue;
        EXPECT_EQ(parsed->key_index, *c.key_index);
        EXPECT_EQ(parsed->colour, c.colour);
        EXPECT_EQ(parsed->panel, c.command.panel);
    }
}
