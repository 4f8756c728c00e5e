/*
 * Runs each test body to its end on a runtime made for that call alone, and turns any result other
 * than Ok into a test failure that carries the error's report.
 */
#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <utility>

rt::TaskResult run_task(boost::asio::awaitable<Status> task, unsigned workers)
{
    rt::Runtime runtime(workers);
    return runtime.block_on(std::move(task));
}

void expect_ok(const rt::TaskResult& result)
{
    EXPECT_EQ(result.kind, rt::TaskResult::Kind::Ok) << (result.error ? result.error->report() : "");
}

void run(boost::asio::awaitable<Status> test, unsigned workers) { expect_ok(run_task(std::move(test), workers)); }

// The runtime is built before the body is called, so the body can start tasks on it, and it lives
// until block_on returns.
void run(const std::function<boost::asio::awaitable<Status>(rt::Runtime&)>& test, unsigned workers)
{
    rt::Runtime runtime(workers);
    expect_ok(runtime.block_on(test(runtime)));
}
