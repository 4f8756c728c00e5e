#pragma once
// A select branch that becomes ready at the interrupt signal (Ctrl+C). Watching starts
// when it is made; before that the signal has its default effect.
#include <boost/asio/signal_set.hpp>
#include <mutex>
#include <memory>

#include "notifier.hpp"

namespace rt {

class Interrupt {
public:
    explicit Interrupt(const boost::asio::any_io_executor& executor);

    bool poll()
    {
        std::lock_guard lock(state_->mutex);
        return state_->raised;
    }
    void arm(const NotifierPtr& notifier);
    void disarm();

private:
    struct State {
        std::mutex mutex;
        bool raised = false;
        NotifierPtr waker;
        void raise();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    boost::asio::signal_set signals_;
};

} // namespace rt
