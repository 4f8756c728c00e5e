#include "web/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

#include <utility>

struct Deadline::State : std::enable_shared_from_this<State> {
    State(const boost::asio::any_io_executor& executor, std::function<void()> e) : timer(executor), expire(std::move(e))
    {
    }

    // Waits for the timer set at the limit; a wait started earlier then ends stale.
    void arm()
    {
        timer.expires_at(limit);
        waiting = true;
        timer.async_wait(
            [state = shared_from_this(), wait = ++waits](boost::system::error_code) { state->fired(wait); });
    }

    void fired(unsigned wait)
    {
        if (wait != waits || !expire) return;
        waiting = false;
        if (Clock::now() < limit)
            arm(); // the limit moved on meanwhile
        else
            expire();
    }

    boost::asio::steady_timer timer;
    std::function<void()> expire; // empty once cancelled
    Clock::time_point limit;
    bool waiting = false; // the timer is set at or before `limit`
    unsigned waits = 0;
};

Deadline::Deadline(const boost::asio::any_io_executor& executor, std::function<void()> expire)
    : state_(std::make_shared<State>(executor, std::move(expire)))
{
}

Deadline::~Deadline() { cancel(); }

void Deadline::expires_after(Clock::duration limit)
{
    State& s = *state_;
    s.limit = Clock::now() + limit;
    if (!s.waiting || s.limit < s.timer.expiry()) s.arm();
}

void Deadline::cancel()
{
    state_->expire = nullptr;
    state_->timer.cancel();
}
