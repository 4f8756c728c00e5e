#pragma once
// A select branch that becomes ready at the interrupt signal (Ctrl+C). Watching starts
// when it is made; before that the signal has its default effect. Once it is destroyed
// the signal stays ignored until the process ends, so that a second Ctrl+C during the
// shutdown cannot cut short the tasks' release actions (the watchdog's "V").
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <variant>

#include "one_shot.hpp"

namespace rt {

class Interrupt {
public:
    explicit Interrupt(const boost::asio::any_io_executor& executor);
    ~Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    bool poll() { return raised_->poll(); }
    void arm(const NotifierPtr& notifier) { raised_->arm(notifier); }
    void disarm() { raised_->disarm(); }

private:
    struct Watch;
    std::shared_ptr<OneShot<std::monostate>> raised_ = std::make_shared<OneShot<std::monostate>>();
    std::unique_ptr<Watch> watch_;
};

} // namespace rt
