#pragma once
// The outcome of an Asio operation as a select branch, and a deadline for any branch.
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <tuple>

#include "interval.hpp"
#include "one_shot.hpp"
#include "select.hpp"

namespace rt {

// The outcome of the operation started with handler(). The handler owns the result, so a
// task cancelled while it waits leaves nothing dangling.
template <class... Args>
class Completion {
public:
    auto handler()
    {
        return [slot = slot_](Args... args) { slot->set(std::tuple<Args...>(std::move(args)...)); };
    }

    // Select branch hooks.
    bool poll() { return slot_->poll(); }
    void arm(const NotifierPtr& notifier) { slot_->arm(notifier); }
    void disarm() { slot_->disarm(); }

    // Once completed.
    std::tuple<Args...> take() { return std::move(slot_->value()); }

private:
    using Slot = OneShot<std::tuple<Args...>>;
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

namespace detail {
enum class Deadline { Done, Late };
} // namespace detail

// False when `operation` has not completed within `limit`.
template <class Source>
boost::asio::awaitable<bool> completes_within(Source& operation, Interval::Clock::duration limit)
{
    using detail::Deadline;
    Interval deadline(co_await boost::asio::this_coro::executor, limit);
    deadline.reset();
    co_return co_await select(branch<Deadline::Done>(operation), branch<Deadline::Late>(deadline)) == Deadline::Done;
}

} // namespace rt
