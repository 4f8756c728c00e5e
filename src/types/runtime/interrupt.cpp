#include "interrupt.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>

namespace rt {

struct Interrupt::Watch {
    explicit Watch(const boost::asio::any_io_executor& executor) : signals(executor) {}
    boost::asio::signal_set signals;
};

Interrupt::Interrupt(const boost::asio::any_io_executor& executor) : watch_(std::make_unique<Watch>(executor))
{
    boost::system::error_code error;
    watch_->signals.add(SIGINT, error);
    // A signal that cannot be watched counts as one received.
    if (error) {
        raised_->set({});
        return;
    }
    watch_->signals.async_wait([raised = raised_](boost::system::error_code error, int) {
        if (!error) raised->set({});
    });
}

Interrupt::~Interrupt()
{
    // Dropping the watch puts back the default action, so ignore the signal right after.
    watch_.reset();
    std::signal(SIGINT, SIG_IGN);
}

} // namespace rt
