#pragma once
// Test bodies as tasks on a runtime of their own, and a receive with a time limit.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "error.hpp"
#include "runtime/channel.hpp"
#include "runtime/completion.hpp"
#include "runtime/runtime.hpp"

// What `task` ended with, on a runtime of `workers` threads that is shut down on return.
rt::TaskResult run_task(boost::asio::awaitable<Status> task, unsigned workers = 4);

// Fails the current test, with the error's report, unless `result` is a success.
void expect_ok(const rt::TaskResult& result);

// A test body that must end with success: otherwise the test fails with the error's report.
void run(boost::asio::awaitable<Status> test, unsigned workers = 4);
// The body gets the runtime, to start the tasks under test on strands of their own.
void run(const std::function<boost::asio::awaitable<Status>(rt::Runtime&)>& test, unsigned workers = 4);

// The next value of `rx`, or nothing when none came within `limit`.
template <class T>
boost::asio::awaitable<std::optional<T>> recv_within(rt::Receiver<T>& rx, std::chrono::milliseconds limit)
{
    rt::Recv<T> next(rx);
    if (!co_await rt::completes_within(next, limit)) co_return std::nullopt;
    co_return next.value;
}
