#pragma once
// A periodic interval: the first tick is due at once unless reset; reset moves the next
// tick one full period from now; missed ticks are delivered one per wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "notifier.hpp"

namespace rt {

class Interval {
public:
    using Clock = std::chrono::steady_clock;

    Interval(const boost::asio::any_io_executor& executor, Clock::duration period);
    ~Interval();
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;

    void reset();

    // Select branch hooks. A wait that ends on another branch leaves the timer running: a
    // cancel per wait would queue an aborted completion, and wake a worker for it, every time.
    bool poll();
    void arm(const NotifierPtr& notifier);
    void disarm();

    boost::asio::awaitable<void> tick();

private:
    struct State;
    std::shared_ptr<State> state_; // shared with the timer's wait, which may end after this
};

// A one-shot sleep of the current task.
boost::asio::awaitable<void> sleep_for(Interval::Clock::duration duration);

} // namespace rt
