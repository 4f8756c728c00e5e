#include "interval.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "select.hpp"

namespace asio = boost::asio;

namespace rt {

// Everything runs on the executor of the one task that uses the interval.
struct Interval::State : std::enable_shared_from_this<State> {
    State(const asio::any_io_executor& executor, Clock::duration period)
        : timer(executor), period(period), next(Clock::now())
    {
    }

    void wait()
    {
        timer.expires_at(next);
        waiting = true;
        timer.async_wait([state = shared_from_this()](boost::system::error_code error) { state->fired(error); });
    }

    void fired(boost::system::error_code error)
    {
        // Replaced by a wait for an earlier tick, or the interval is gone.
        if (error == asio::error::operation_aborted) return;
        waiting = false;
        if (!waiter) return;
        if (Clock::now() < next)
            wait(); // reset meanwhile
        else
            notify(waiter);
    }

    asio::steady_timer timer;
    Clock::duration period;
    Clock::time_point next;
    NotifierPtr waiter;   // the armed wait's, if any
    bool waiting = false; // the timer is set for `next` or earlier
};

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period)
    : state_(std::make_shared<State>(executor, period))
{
}

Interval::~Interval()
{
    state_->waiter.reset();
    state_->timer.cancel();
}

void Interval::reset() { state_->next = Clock::now() + state_->period; }

bool Interval::poll()
{
    if (Clock::now() < state_->next) return false;
    state_->next += state_->period;
    return true;
}

void Interval::arm(const NotifierPtr& notifier)
{
    State& s = *state_;
    s.waiter = notifier;
    if (!s.waiting || s.timer.expiry() > s.next) s.wait();
}

void Interval::disarm() { state_->waiter.reset(); }

asio::awaitable<void> Interval::tick()
{
    co_await until_ready(*this);
}

asio::awaitable<void> sleep_for(Interval::Clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace rt
