#pragma once
// Tasks: a spawned task yields success, an error value, or a fault indication when it
// died of a fatal fault (any exception, its text printed on stderr). Dropping the
// handle detaches the task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "error.hpp"
#include "notifier.hpp"

namespace rt {

struct TaskResult {
    enum class Kind { Ok, Failed, Fault, Cancelled } kind;
    std::optional<Error> error;
};

namespace detail {
struct TaskState;
} // namespace detail

// Move-only: the task's result takes one waiter, and a second handle's wait would displace the first's.
class JoinHandle {
public:
    explicit JoinHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;

    bool finished() const;
    // Valid once finished.
    const TaskResult& result() const;

    // Cancels the task at its next suspension point. Call it from the task's executor.
    void cancel();
    boost::asio::awaitable<TaskResult> join();

    // Select branch hooks.
    bool poll() { return finished(); }
    void arm(const NotifierPtr& notifier);
    void disarm();

private:
    std::shared_ptr<detail::TaskState> state_;
};

// A strand of its own on the context of `executor`: a task spawned there never waits for
// the blocking calls of the task that spawned it.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

JoinHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<Status> task);

} // namespace rt
