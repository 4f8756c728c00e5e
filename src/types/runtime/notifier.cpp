#include "notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace rt {

void Notifier::notify()
{
    {
        std::lock_guard lock(mutex_);
        // One wake-up is on its way already. A cancel per notify would queue up in the strand
        // ahead of the waiter's own resumption while a fast sender keeps notifying.
        if (notified_) return;
        notified_ = true;
    }
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> Notifier::wait()
{
    {
        std::lock_guard lock(mutex_);
        if (notified_) {
            notified_ = false;
            co_return;
        }
    }
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard lock(mutex_);
        notified_ = false;
    }
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<NotifierPtr> make_notifier()
{
    co_return std::make_shared<Notifier>(co_await asio::this_coro::executor);
}

} // namespace rt
