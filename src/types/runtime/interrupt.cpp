#include "interrupt.hpp"

#include <csignal>

namespace rt {

Interrupt::Interrupt(const boost::asio::any_io_executor& executor) : signals_(executor)
{
    boost::system::error_code error;
    signals_.add(SIGINT, error);
    // A signal that cannot be watched counts as one received.
    if (error) {
        state_->raised = true;
        return;
    }
    signals_.async_wait([state = state_](boost::system::error_code error, int) {
        if (!error) state->raise();
    });
}

void Interrupt::State::raise()
{
    NotifierPtr notify;
    {
        std::lock_guard lock(mutex);
        raised = true;
        notify = waker;
    }
    if (notify) notify->notify();
}

void Interrupt::arm(const NotifierPtr& notifier)
{
    bool ready;
    {
        std::lock_guard lock(state_->mutex);
        state_->waker = notifier;
        ready = state_->raised;
    }
    if (ready) notifier->notify();
}

void Interrupt::disarm()
{
    std::lock_guard lock(state_->mutex);
    state_->waker.reset();
}

} // namespace rt
