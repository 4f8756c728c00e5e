#include "interval.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "select.hpp"

namespace asio = boost::asio;

namespace rt {

bool Interval::poll()
{
    if (Clock::now() < next_) return false;
    next_ += period_;
    return true;
}

void Interval::arm(const NotifierPtr& notifier)
{
    timer_.expires_at(next_);
    timer_.async_wait([notifier](boost::system::error_code error) {
        if (!error) notify(notifier);
    });
}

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
