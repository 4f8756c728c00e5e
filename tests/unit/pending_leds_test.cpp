#include "pending_leds.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

LedCommands on_second(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> keys_and_colours)
{
    LedCommands commands;
    for (auto [key, colour] : keys_and_colours) commands.push_back({key, colour, PanelId::Second});
    return commands;
}

TEST(PendingLeds, EachKeyKeepsItsLatestColourInKeyOrder)
{
    PendingLeds pending(PanelId::Second);
    EXPECT_TRUE(pending.merge(on_second({{4, 1}, {2, 3}, {4, 2}})));
    EXPECT_FALSE(pending.merge(on_second({{2, 0}, {5, 1}})));
    EXPECT_EQ(pending.take(), on_second({{2, 0}, {4, 2}, {5, 1}}));
    EXPECT_EQ(pending.take(), LedCommands{});
}

TEST(PendingLeds, CommandsTheLedsRefuseLeaveTheKeyAsItWas)
{
    PendingLeds pending(PanelId::Second);
    EXPECT_FALSE(pending.merge(on_second({{0, 1}, {6, 1}, {3, 4}})));
    EXPECT_TRUE(pending.merge(on_second({{3, 2}, {3, 9}, {7, 1}})));
    EXPECT_EQ(pending.take(), on_second({{3, 2}}));
}

// A take between two merges, wherever it falls, means the second merge must be handed over anew;
// one that falls before it leaves nothing behind.
TEST(PendingLeds, AMergeAfterATakeIsHandedOverAnew)
{
    PendingLeds pending(PanelId::Second);
    ASSERT_TRUE(pending.merge(on_second({{1, 1}})));
    EXPECT_EQ(pending.take(), on_second({{1, 1}}));
    EXPECT_TRUE(pending.merge(on_second({{1, 2}})));
    EXPECT_FALSE(pending.merge(on_second({{1, 3}})));
    EXPECT_EQ(pending.take(), on_second({{1, 3}}));
}

// A link that merges as fast as it can beside an LED side that takes each hand-over as it
// arrives: no hand-over is lost and the keys end on their last colours.
TEST(PendingLeds, ConcurrentMergesAndTakesEndOnTheLastColours)
{
    PendingLeds pending(PanelId::Second);
    std::atomic<int> on_their_way = 0;
    std::array<std::uint16_t, KEYS_PER_PANEL> shown{};
    std::atomic<bool> done = false;
    std::thread led_side([&] {
        while (!done || on_their_way > 0) {
            if (on_their_way == 0) continue;
            --on_their_way;
            for (const LedCommand& command : pending.take()) shown[command.key - 1u] = command.colour;
        }
    });
    for (int n = 0; n < 50000; ++n) {
        const auto key = std::uint16_t(1 + n % KEYS_PER_PANEL);
        if (pending.merge(on_second({{key, std::uint16_t(n % 3)}}))) ++on_their_way;
    }
    if (pending.merge(on_second({{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}}))) ++on_their_way;
    done = true;
    led_side.join();
    EXPECT_EQ(shown, (std::array<std::uint16_t, KEYS_PER_PANEL>{3, 3, 3, 3, 3}));
}

} // namespace
