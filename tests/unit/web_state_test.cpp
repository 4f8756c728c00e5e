/*
 * Unit tests for the shared web-state pieces: the Locked wrapper's guard and fault behaviour, MAC
 * text selection, status code mapping, and WebState creation and sharing. The Locked tests read
 * the poisoned state through fault_text from the lock_fault support header. The WebState tests
 * pass a callback into create and then check what update_tx does with it.
 */
#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <regex>
#include <stdexcept>
#include <vector>

#include "support/lock_fault.hpp"
#include "web_state.hpp"

namespace {

TEST(Locked, ReleaseKeepsTheValueAndTheLock)
{
    Locked<int> locked(1);
    *locked.lock() += 1;
    {
        // Closing this block drops the guard, and the value written through it must stay visible
        // to the later lock().
        auto guard = locked.lock();
        *guard += 1;
    }
    EXPECT_EQ(*locked.lock(), 3);
}

TEST(Locked, HolderFaultPoisonsItForGood)
{
    Locked<int> locked(0);
    // An exception leaving the block while the guard is alive should mark the wrapper as faulted.
    // Reading fault_text twice shows that the mark stays after it has been read.
    EXPECT_THROW(
        {
            auto guard = locked.lock();
            *guard = 1;
            throw std::runtime_error("holder fault");
        },
        std::runtime_error);
    EXPECT_EQ(fault_text(locked), "mutex failed");
    EXPECT_EQ(fault_text(locked), "mutex failed");
}

// A destructor that takes the lock while another fault unwinds is no faulting holder.
TEST(Locked, LockTakenDuringUnwindingDoesNotPoison)
{
    Locked<int> locked(0);
    struct TakesLock {
        Locked<int>& locked;
        // Runs while a different exception unwinds; the lock taken here must not poison the
        // wrapper, and its write of 5 must persist.
        ~TakesLock() { *locked.lock() = 5; }
    };
    EXPECT_THROW(
        {
            TakesLock taker{locked};
            throw std::runtime_error("elsewhere");
        },
        std::runtime_error);
    EXPECT_EQ(fault_text(locked), "");
    EXPECT_EQ(*locked.lock(), 5);
}

TEST(MacText, FirstNonZeroPacketAddress)
{
    using Bytes = std::array<std::uint8_t, 6>;
    const Bytes loopback{};
    const Bytes ethernet{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const Bytes wifi{0x0A, 0x0B, 0xC0, 0xFF, 0xEE, 0x01};
    struct Case {
        const char* name;
        std::vector<LinkAddress> addresses;
        const char* text;
    };
    // Together the rows show that only AF_PACKET entries count, that all-zero addresses are
    // skipped, and that the all-zero text is the fallback.
    const Case cases[] = {
        {"loopback skipped", {{AF_PACKET, loopback}, {AF_PACKET, ethernet}}, "00:1A:2B:3C:4D:5E"},
        {"other families skipped", {{AF_INET, wifi}, {AF_INET6, wifi}, {AF_PACKET, ethernet}}, "00:1A:2B:3C:4D:5E"},
        {"first one taken, leading zeros kept, upper case", {{AF_PACKET, wifi}, {AF_PACKET, ethernet}},
         "0A:0B:C0:FF:EE:01"},
        {"only zero addresses", {{AF_PACKET, loopback}, {AF_INET, wifi}}, "00:00:00:00:00:00"},
        {"no entries", {}, "00:00:00:00:00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mac_text_of(c.addresses), c.text) << c.name;
    }
}

TEST(StatusCode, FromEnabledAndUp)
{
    // A disabled input gives 0 whatever the second flag is; an enabled one gives 2 or 4 depending
    // on it.
    EXPECT_EQ(status_code(false, false), 0);
    EXPECT_EQ(status_code(false, true), 0);
    EXPECT_EQ(status_code(true, true), 2);
    EXPECT_EQ(status_code(true, false), 4);
}

TEST(WebState, CreateStartsFromTheGivenConfig)
{
    const Config config{{1, "10.0.0.1", true}, {2, "10.0.0.2", false}};
    int signals = 0;
    Result<WebState> state = WebState::create(config, [&] { return ++signals > 0; });
    ASSERT_TRUE(state) << state.error().report();
    EXPECT_EQ(state->config, config);
    EXPECT_EQ(state->status_1, 0);
    EXPECT_EQ(state->status_2, 0);
    EXPECT_FALSE(state->connected_1);
    EXPECT_FALSE(state->connected_2);
    EXPECT_EQ(state->version, "2.1.2 (2025-01-20, 10:54:36 UTC)");
    // The MAC comes from the host, so only its format is checked.
    EXPECT_TRUE(std::regex_match(state->mac_text, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}"))) << state->mac_text;
    EXPECT_TRUE(state->update_tx());
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(state->panel_1_enable_text(), "Enable");
    EXPECT_EQ(state->panel_2_enable_text(), "Disable");
}

TEST(WebState, SharedHandleGuardsTheRecord)
{
    Result<WebState> state = WebState::create(Config::defaults(), [] { return true; });
    ASSERT_TRUE(state);
    // Moves the created record into a shared Locked, where each lock() gives scoped access.
    SharedWebState shared = std::make_shared<Locked<WebState>>(std::move(*state));
    shared->lock()->status_1 = status_code(true, false);
    EXPECT_EQ(shared->lock()->status_1, 4);
}

} // namespace
