/*
 * Tests KeyRouter, which turns a KeyInput into a VelkEvent on one of two panel channels and, for
 * key one of either panel, also into a bool on a shared reset channel. Each routing case builds
 * fresh channels, routes one input and drains all three receivers to compare what arrived. The
 * failure tests close one receiver and then check which sends still happen, in what order, and
 * what route returns.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "event_handler.hpp"

namespace {

// Takes only what is already queued and stops at the first try_recv outcome other than Value, so
// it never blocks on an empty channel.
template <class T>
std::vector<T> drain(rt::Receiver<T>& rx)
{
    std::vector<T> values;
    std::optional<T> value;
    while (rx.try_recv(value) == rt::TryRecv::Value) values.push_back(*value);
    return values;
}

// The moved-to local is destroyed at once, and the tests rely on that ending the receiving side so
// sends on the channel fail.
template <class T>
void close_receiver(rt::Receiver<T>& rx)
{
    rt::Receiver<T> gone = std::move(rx);
}

struct Channels {
    std::pair<rt::Sender<VelkEvent>, rt::Receiver<VelkEvent>> panel_1 = rt::channel<VelkEvent>();
    std::pair<rt::Sender<VelkEvent>, rt::Receiver<VelkEvent>> panel_2 = rt::channel<VelkEvent>();
    std::pair<rt::Sender<bool>, rt::Receiver<bool>> reset = rt::channel<bool>();
    // Members are built in declaration order, so the three channels exist before router copies
    // their senders.
    KeyRouter router{panel_1.first, panel_2.first, reset.first};
};

struct RouteCase {
    KeyInput input;
    std::vector<VelkEvent> panel_1, panel_2;
    std::vector<bool> reset;
};

} // namespace

TEST(KeyRouter, EachKeyGoesToItsPanelAndKeyOneAlsoToTheHardReset)
{
    // Codes 15 and 25 become key 1 of panels 1 and 2 and also send their pressed state to reset.
    // Other codes map to some key without a reset. Value 2, code 1 and an all-zero input route
    // nothing yet still succeed.
    const RouteCase cases[] = {
        {{1, 15, 1}, {{1, 1, true}}, {}, {true}},
        {{1, 15, 0}, {{1, 1, false}}, {}, {false}},
        {{1, 25, 1}, {}, {{2, 1, true}}, {true}},
        {{1, 25, 0}, {}, {{2, 1, false}}, {false}},
        {{1, 4, 1}, {{1, 5, true}}, {}, {}},
        {{1, 34, 1}, {}, {{2, 5, true}}, {}},
        {{1, 2, 0}, {}, {{2, 2, false}}, {}},
        {{1, 15, 2}, {}, {}, {}},
        {{1, 1, 1}, {}, {}, {}},
        {{0, 0, 0}, {}, {}, {}},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.input.type << " code " << c.input.code << " value "
                                        << c.input.value);
        Channels ch;
        EXPECT_TRUE(ch.router.route(c.input).ok());
        EXPECT_EQ(drain(ch.panel_1.second), c.panel_1);
        EXPECT_EQ(drain(ch.panel_2.second), c.panel_2);
        EXPECT_EQ(drain(ch.reset.second), c.reset);
    }
}

TEST(KeyRouter, ClosedPanelChannelEndsRoutingBeforeTheHardResetHearsOfIt)
{
    Channels ch;
    close_receiver(ch.panel_1.second);
    const Status routed = ch.router.route({1, 15, 1});
    ASSERT_FALSE(routed.ok());
    EXPECT_EQ(routed.error().report(), "channel closed");
    EXPECT_TRUE(drain(ch.reset.second).empty());
    EXPECT_TRUE(ch.router.route({1, 25, 1}).ok()) << "the other panel's channel is still open";
}

TEST(KeyRouter, ClosedHardResetChannelFailsOnlyKeyOneAfterItsPanelSend)
{
    Channels ch;
    close_receiver(ch.reset.second);
    // Code 26 goes to panel 1 as key 2 and never touches reset, so it succeeds. The two key-one
    // inputs after it reach their panels, as the drains below show, and fail only on the reset
    // send.
    EXPECT_TRUE(ch.router.route({1, 26, 1}).ok());
    for (const KeyInput input : {KeyInput{1, 15, 0}, KeyInput{1, 25, 1}}) {
        const Status routed = ch.router.route(input);
        ASSERT_FALSE(routed.ok());
        EXPECT_EQ(routed.error().report(), "channel closed");
    }
    EXPECT_EQ(drain(ch.panel_1.second), (std::vector<VelkEvent>{{1, 2, true}, {1, 1, false}}));
    EXPECT_EQ(drain(ch.panel_2.second), (std::vector<VelkEvent>{{2, 1, true}}));
}
