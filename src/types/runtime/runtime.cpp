/*
 * Runs two io_context pools of worker threads, one for tasks and one whose threads first enter the
 * background class, and stops and joins both together in shutdown. block_on connects a blocking
 * caller to a spawned task through a promise.
 */
#include "runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <sched.h>

#include "thread_class.hpp"

namespace asio = boost::asio;

namespace rt {

void Runtime::Pool::start(const ThreadStarter& start, const std::function<void()>& prologue)
{
    threads.reserve(size);
    for (unsigned i = 0; i < size; ++i)
        threads.push_back(start([this, prologue] {
            if (prologue) prologue();
            context.run();
        }));
}

void Runtime::Pool::stop()
{
    // Dropping the work guard lets run() return once the queue is empty, and stop() makes it
    // return even while work is still queued.
    work.reset();
    context.stop();
}

void Runtime::Pool::join()
{
    for (std::thread& thread : threads) thread.join();
    threads.clear();
}

unsigned processors()
{
    cpu_set_t set;
    // The affinity mask honours pinning: a process pinned to one CPU counts 1 even on eight cores.
    // hardware_concurrency may report 0, hence the max.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A request for zero task workers is raised to one; zero background workers leaves that pool
// without threads.
Runtime::Runtime(unsigned workers, const ThreadStarter& start, unsigned background_workers)
    : tasks_(std::max(workers, 1u)), background_(background_workers)
{
    try {
        tasks_.start(start, {});
        background_.start(start, thread_class::enter_background);
    } catch (...) {
        // Unwinding with joinable threads would terminate the process.
        shutdown();
        throw;
    }
}

std::unique_ptr<Runtime> Runtime::build_or_exit(unsigned background_workers, const ThreadStarter& start)
{
    try {
        return std::make_unique<Runtime>(processors(), start, background_workers);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::exit(101);
    }
}

asio::any_io_executor Runtime::strand() { return asio::make_strand(tasks_.context); }

void Runtime::shutdown()
{
    tasks_.stop();
    background_.stop();
    tasks_.join();
    background_.join();
}

TaskResult Runtime::block_on(asio::awaitable<Status> task)
{
    std::promise<TaskResult> done;
    JoinHandle handle = spawn(strand(), std::move(task));
    // The coroutine holds done by reference, which stays valid because this thread blocks in get()
    // until set_value runs.
    asio::co_spawn(strand(), [](JoinHandle handle, std::promise<TaskResult>& done) -> asio::awaitable<void> {
        done.set_value(co_await handle.join());
    }(std::move(handle), done), asio::detached);
    return done.get_future().get();
}

} // namespace rt
