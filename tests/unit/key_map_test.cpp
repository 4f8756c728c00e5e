/*
 * Checks map_key against a table of inputs, and checks the text that format_velk_event gives. In
 * the table, type 1 with codes 2, 3, 4, 13, 14, 15, 24, 25, 26 and 34 maps to a panel and key
 * number. Value 0 means released, value 2 gives no event, and -1 and 7 both count as pressed.
 * Types 0 and 4 and codes 1 and 35 give no event.
 */
#include <gtest/gtest.h>

#include "key_map.hpp"

struct MapCase {
    KeyInput input;
    std::optional<VelkEvent> expected;
};

TEST(MapKey, TableOfCases)
{
    const MapCase cases[] = {
        {{1, 4, 1}, VelkEvent{1, 5, true}},   {{1, 15, 1}, VelkEvent{1, 1, true}},
        {{1, 26, 1}, VelkEvent{1, 2, true}},  {{1, 3, 1}, VelkEvent{1, 3, true}},
        {{1, 14, 1}, VelkEvent{1, 4, true}},  {{1, 25, 1}, VelkEvent{2, 1, true}},
        {{1, 2, 1}, VelkEvent{2, 2, true}},   {{1, 13, 1}, VelkEvent{2, 3, true}},
        {{1, 24, 1}, VelkEvent{2, 4, true}},  {{1, 34, 1}, VelkEvent{2, 5, true}},
        {{1, 15, 0}, VelkEvent{1, 1, false}}, {{1, 34, -1}, VelkEvent{2, 5, false}},
        {{1, 34, 7}, VelkEvent{2, 5, true}},  {{1, 15, 2}, std::nullopt},
        {{1, 1, 1}, std::nullopt},            {{1, 35, 1}, std::nullopt},
        {{0, 15, 1}, std::nullopt},           {{4, 15, 1}, std::nullopt},
    };
    // The loop goes on after a mismatch, so the stream text names the input that failed.
    for (const MapCase& c : cases)
        EXPECT_EQ(map_key(c.input), c.expected) << "type " << c.input.type << " code " << c.input.code
                                                << " value " << c.input.value;
}

TEST(MapKey, TextForm)
{
    EXPECT_EQ(format_velk_event({2, 5, true}), "VelkEvent { panel_num: 2, key_number: 5, key_pressed: true }");
    EXPECT_EQ(format_velk_event({1, 1, false}), "VelkEvent { panel_num: 1, key_number: 1, key_pressed: false }");
}
