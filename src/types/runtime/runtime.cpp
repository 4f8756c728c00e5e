#include "runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

namespace asio = boost::asio;

namespace rt {

Runtime::Runtime(unsigned workers, const ThreadStarter& start) : work_(asio::make_work_guard(context_))
{
    const unsigned count = workers ? workers : 1;
    workers_.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i) workers_.push_back(start([this] { context_.run(); }));
    } catch (...) {
        // Unwinding with joinable threads would terminate the process.
        shutdown();
        throw;
    }
}

std::unique_ptr<Runtime> Runtime::build_or_exit(const ThreadStarter& start)
{
    try {
        return std::make_unique<Runtime>(std::thread::hardware_concurrency(), start);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::exit(101);
    }
}

asio::any_io_executor Runtime::strand() { return asio::make_strand(context_); }

void Runtime::shutdown()
{
    if (workers_.empty()) return;
    work_.reset();
    context_.stop();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
}

TaskResult Runtime::block_on(asio::awaitable<Status> task)
{
    std::promise<TaskResult> done;
    JoinHandle handle = spawn(strand(), std::move(task));
    asio::co_spawn(strand(), [](JoinHandle handle, std::promise<TaskResult>& done) -> asio::awaitable<void> {
        done.set_value(co_await handle.join());
    }(handle, done), asio::detached);
    return done.get_future().get();
}

} // namespace rt
