#pragma once
// A periodic interval: the first tick is due at once unless reset; reset moves the next
// tick one full period from now; missed ticks are delivered one per wait.
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "notifier.hpp"

namespace rt {

class Interval {
public:
    using Clock = std::chrono::steady_clock;

    Interval(const boost::asio::any_io_executor& executor, Clock::duration period)
        : timer_(executor), period_(period), next_(Clock::now())
    {
    }

    void reset() { next_ = Clock::now() + period_; }

    // Select branch hooks.
    bool poll();
    void arm(const NotifierPtr& notifier);
    void disarm() { timer_.cancel(); }

    boost::asio::awaitable<void> tick();

private:
    boost::asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point next_;
};

// A one-shot sleep of the current task.
boost::asio::awaitable<void> sleep_for(Interval::Clock::duration duration);

} // namespace rt
