#include "notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace asio = boost::asio;

namespace rt {

// The wait is a timer wait that never expires; a notification cancels it.
class Notifier : public std::enable_shared_from_this<Notifier> {
public:
    // `executor` must be the strand of the one task that waits.
    explicit Notifier(const asio::any_io_executor& executor) : timer_(executor) {}

    void notify();
    asio::awaitable<void> wait();

private:
    std::mutex mutex_;
    bool notified_ = false;
    asio::steady_timer timer_;
};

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

void notify(const NotifierPtr& notifier)
{
    if (notifier) notifier->notify();
}

asio::awaitable<void> notified(const NotifierPtr& notifier) { return notifier->wait(); }

} // namespace rt
