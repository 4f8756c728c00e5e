// A connection's deadline on a real timer: moved earlier it is kept, moved later it waits for the
// new limit, and after a cancel it never expires.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "web/deadline.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Deadline, ExpiresAtTheLastLimitSetWhetherEarlierOrLater)
{
    struct Case {
        std::vector<Clock::duration> limits; // set one after another
        Clock::duration last;
    };
    const Case cases[] = {
        {{60s, 50ms}, 50ms},         // the idle wait, then a request's first byte
        {{50ms, 300ms}, 300ms},      // the timer fires early and waits on
        {{60s, 20ms, 200ms}, 200ms}, // set earlier, then later again
    };
    for (const Case& c : cases) {
        boost::asio::io_context io;
        std::optional<Clock::time_point> expired;
        Deadline deadline(io.get_executor(), [&] { expired = Clock::now(); });
        const auto start = Clock::now();
        for (auto limit : c.limits) deadline.expires_after(limit);
        io.run_for(10s); // ends once nothing waits any more
        ASSERT_TRUE(expired) << c.last.count();
        EXPECT_GE(*expired - start, c.last);
        EXPECT_LT(*expired - start, 10s);
    }
}

TEST(Deadline, NeverExpiresOnceCancelledOrGone)
{
    boost::asio::io_context io;
    bool cancelled_expired = false, gone_expired = false, kept_expired = false;
    Deadline cancelled(io.get_executor(), [&] { cancelled_expired = true; });
    cancelled.expires_after(1ms);
    cancelled.cancel();
    {
        Deadline gone(io.get_executor(), [&] { gone_expired = true; });
        gone.expires_after(1ms);
    }
    // Timers end in the order of their limits: once this one has expired, so would the others.
    Deadline kept(io.get_executor(), [&] { kept_expired = true; });
    kept.expires_after(50ms);
    io.run_for(10s);
    EXPECT_TRUE(kept_expired);
    EXPECT_FALSE(cancelled_expired);
    EXPECT_FALSE(gone_expired);
}
