#pragma once
// A wake-up flag a task can wait on and any thread can raise. The wait is a timer
// wait, so at shutdown it is owned by the io_context and destroyed with it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>

namespace rt {

class Notifier : public std::enable_shared_from_this<Notifier> {
public:
    // `executor` must be the strand of the one task that waits.
    explicit Notifier(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    void notify();
    // Returns once notified since the last wait; throws when the task is cancelled.
    boost::asio::awaitable<void> wait();

private:
    std::mutex mutex_;
    bool notified_ = false;
    boost::asio::steady_timer timer_;
};

using NotifierPtr = std::shared_ptr<Notifier>;

// The current task's own notifier.
boost::asio::awaitable<NotifierPtr> make_notifier();

} // namespace rt
