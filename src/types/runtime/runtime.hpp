#pragma once
// The multi-threaded task runtime: an io_context and its worker threads for the tasks, and
// optionally a second one whose threads run at the lowest priority, for work that must
// never delay them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "task.hpp"

namespace rt {

// Starts a thread running `work`; throws std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

inline std::thread start_thread(std::function<void()> work) { return std::thread(std::move(work)); }

// The processors this process may run on: a daemon pinned to one runs one worker, as on the panel.
unsigned processors();

class Runtime {
public:
    // One worker per processor unless told otherwise, and `background_workers` low-priority
    // ones. When a thread cannot be started, the ones already running are stopped and joined
    // before the error is thrown.
    explicit Runtime(unsigned workers = processors(), const ThreadStarter& start = start_thread,
                     unsigned background_workers = 0);
    ~Runtime() { shutdown(); }

    // A program's runtime: one that cannot be built ends the process with
    // "Failed building the Runtime" and status 101.
    static std::unique_ptr<Runtime> build_or_exit(unsigned background_workers = 0,
                                                  const ThreadStarter& start = start_thread);
    Runtime(const Runtime&) = delete;

    // A new strand: every task runs on one of its own.
    boost::asio::any_io_executor strand();
    // The low-priority context: the kernel preempts its threads whenever a task has work.
    boost::asio::any_io_executor background() { return background_.context.get_executor(); }

    // Runs `task` on the workers and blocks the calling thread until it ends.
    TaskResult block_on(boost::asio::awaitable<Status> task);

    // Stops the workers of both contexts; blocking calls finish first. The tasks still
    // pending are destroyed with their context, which runs their destructors.
    void shutdown();

private:
    struct Pool {
        // A context that one thread runs keeps its own posts on that thread, without locking.
        explicit Pool(unsigned threads)
            : size(threads), context(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)
        {
        }

        unsigned size;
        boost::asio::io_context context;
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
            context.get_executor()};
        std::vector<std::thread> threads;

        // Starts its `size` threads, each running `prologue` first.
        void start(const ThreadStarter& start, const std::function<void()>& prologue);
        void stop();
        void join();
    };

    Pool tasks_;
    // Declared last, destroyed first: what its pending work releases may still wake a task.
    Pool background_;
};

} // namespace rt
