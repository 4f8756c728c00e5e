#include "notifier.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <utility>

namespace asio = boost::asio;

namespace rt {

namespace {

// Moved by swap only: its move assignment recurses without end in this Boost.
using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// The waits parked on one context. A parked wait's handler owns the waiting task, which owns
// its notifier: the context must break that cycle when it shuts down, as it destroys the
// operations still queued in it.
class ParkedWaits : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ParkedWaits(asio::execution_context& context) : service(context) {}

    void add(NotifierPtr notifier)
    {
        std::lock_guard lock(mutex_);
        parked_.insert(std::move(notifier));
    }
    void remove(const NotifierPtr& notifier)
    {
        std::lock_guard lock(mutex_);
        parked_.erase(notifier);
    }

private:
    void shutdown() override;

    std::mutex mutex_;
    std::set<NotifierPtr> parked_;
};

} // namespace

// The waiting task's resumption, parked until a notification or a cancellation.
class Notifier : public std::enable_shared_from_this<Notifier> {
public:
    // `executor` must be the strand of the one task that waits.
    explicit Notifier(const asio::any_io_executor& executor)
        : executor_(executor), parked_(asio::use_service<ParkedWaits>(asio::query(executor, asio::execution::context)))
    {
    }

    void notify();
    asio::awaitable<void> wait();
    // Destroys a parked resumption without running it.
    void drop() { (void)take(); }

private:
    struct Cancel {
        std::weak_ptr<Notifier> notifier;
        void operator()(asio::cancellation_type) const;
    };

    void park(WakeHandler handler);
    WakeHandler take();
    void resume(WakeHandler handler, boost::system::error_code error);

    asio::any_io_executor executor_;
    ParkedWaits& parked_;
    std::mutex mutex_;
    bool notified_ = false;
    WakeHandler handler_; // empty unless parked
};

void ParkedWaits::shutdown()
{
    std::set<NotifierPtr> parked;
    {
        std::lock_guard lock(mutex_);
        parked.swap(parked_);
    }
    for (const NotifierPtr& notifier : parked) notifier->drop();
}

void Notifier::notify()
{
    {
        std::lock_guard lock(mutex_);
        // One wake-up is on its way already.
        if (notified_) return;
        notified_ = true;
    }
    if (WakeHandler handler = take()) resume(std::move(handler), {});
}

void Notifier::Cancel::operator()(asio::cancellation_type) const
{
    const NotifierPtr self = notifier.lock();
    if (!self) return;
    if (WakeHandler handler = self->take()) self->resume(std::move(handler), asio::error::operation_aborted);
}

WakeHandler Notifier::take()
{
    WakeHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler.swap(handler_);
    }
    if (handler) parked_.remove(shared_from_this());
    return handler;
}

void Notifier::park(WakeHandler handler)
{
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.emplace<Cancel>(Cancel{weak_from_this()});
    parked_.add(shared_from_this());
    {
        std::lock_guard lock(mutex_);
        if (!notified_) {
            handler_.swap(handler);
            return;
        }
    }
    parked_.remove(shared_from_this());
    resume(std::move(handler), {});
}

// Deferred, not posted: when the notifying thread is a worker about to go idle, it runs the
// waiter itself instead of waking another worker.
void Notifier::resume(WakeHandler handler, boost::system::error_code error)
{
    asio::defer(executor_, [handler = std::move(handler), error]() mutable {
        // Nothing may cancel this wait once it has resumed.
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(error);
    });
}

asio::awaitable<void> Notifier::wait()
{
    bool ready;
    {
        std::lock_guard lock(mutex_);
        ready = notified_;
    }
    if (!ready)
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
            [this](WakeHandler handler) { park(std::move(handler)); }, asio::use_awaitable);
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
