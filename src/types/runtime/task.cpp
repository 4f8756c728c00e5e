/*
 * Spawns an awaitable Status on an executor and returns a JoinHandle that shares a TaskState with
 * the completion handler. The handler classifies the coroutine's end and stores it in the OneShot.
 * join, finished and the select hooks all read that OneShot, and cancel emits into the slot bound
 * to the spawned coroutine.
 */
#include "task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <exception>

#include "one_shot.hpp"
#include "select.hpp"

namespace asio = boost::asio;

namespace rt {

namespace detail {
struct TaskState {
    OneShot<TaskResult> result;
    asio::cancellation_signal cancel;
};
} // namespace detail

namespace {

// A normal return is Ok or Failed according to the Status. An operation_aborted system_error is
// Cancelled. Any other exception is printed to stderr and becomes Fault.
TaskResult outcome(std::exception_ptr exception, Status status)
{
    if (!exception) {
        if (status) return {TaskResult::Kind::Ok, std::nullopt};
        return {TaskResult::Kind::Failed, std::move(status).error()};
    }
    try {
        std::rethrow_exception(exception);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return {TaskResult::Kind::Cancelled, std::nullopt};
        std::fprintf(stderr, "Fatal fault: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Fatal fault: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Fatal fault\n");
    }
    return {TaskResult::Kind::Fault, std::nullopt};
}

} // namespace

bool JoinHandle::finished() const { return state_->result.is_set(); }

const TaskResult& JoinHandle::result() const { return state_->result.value(); }

// The terminal signal reaches the coroutine through the cancellation slot bound in spawn.
void JoinHandle::cancel() { state_->cancel.emit(asio::cancellation_type::terminal); }

asio::awaitable<TaskResult> JoinHandle::join()
{
    co_await until_ready(*this);
    co_return result();
}

void JoinHandle::arm(const NotifierPtr& notifier) { state_->result.arm(notifier); }

void JoinHandle::disarm() { state_->result.disarm(); }

asio::any_io_executor new_strand(const asio::any_io_executor& executor)
{
    // The executor's context is taken as an io_context, and a fresh strand on it serializes the
    // new task.
    auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    return asio::make_strand(context);
}

JoinHandle spawn(const asio::any_io_executor& executor, asio::awaitable<Status> task)
{
    auto state = std::make_shared<detail::TaskState>();
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(state->cancel.slot(),
                                                [state](std::exception_ptr exception, Status status) {
                                                    state->result.set(outcome(exception, std::move(status)));
                                                }));
    return JoinHandle(std::move(state));
}

} // namespace rt
