#pragma once
// The multi-threaded task runtime: one io_context and its worker threads.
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

class Runtime {
public:
    // One worker per processor unless told otherwise. When a worker cannot be started,
    // the ones already running are stopped and joined before the error is thrown.
    explicit Runtime(unsigned workers = std::thread::hardware_concurrency(), const ThreadStarter& start = start_thread);
    ~Runtime() { shutdown(); }

    // A program's runtime: one that cannot be built ends the process with
    // "Failed building the Runtime" and status 101.
    static std::unique_ptr<Runtime> build_or_exit(const ThreadStarter& start = start_thread);
    Runtime(const Runtime&) = delete;

    // A new strand: every task runs on one of its own.
    boost::asio::any_io_executor strand();
    boost::asio::io_context& context() { return context_; }

    // Runs `task` on the workers and blocks the calling thread until it ends.
    TaskResult block_on(boost::asio::awaitable<Status> task);

    // Stops the workers; blocking calls finish first. The tasks still pending are
    // destroyed with the context, which runs their destructors.
    void shutdown();

private:
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

} // namespace rt
