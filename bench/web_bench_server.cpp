// The web server with the real asset table and trivial pages, for load tests:
//   web_bench_server [address]   (default 127.0.0.1:4000)
// Runs one worker thread per processor, as the daemon does, until SIGINT or SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "web/server.hpp"

int main(int argc, char** argv)
{
    // Writing to a peer that has closed would otherwise raise SIGPIPE and end the process;
    // ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::string address = argc > 1 ? argv[1] : "127.0.0.1:4000";
    // One handler serves the first three members, each time with the same small HTML page.
    auto page = [] { return WebResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>bench</p>", {}}; };
    WebRoutes routes{page, page, page,
                     [](std::string_view, std::span<const std::string_view>) -> std::optional<WebResponse> {
                         // Answers nothing whatever its arguments.
                         return std::nullopt;
                     },
                     [](SettingsForm) { return WebResponse{200, {{"HX-Location", "/app/"}}, {}, {}}; }};

    boost::asio::io_context io;
    boost::asio::signal_set stop(io, SIGINT, SIGTERM);
    // Stopping the io_context makes every io.run() below return, so the threads can be joined.
    stop.async_wait([&](auto, int) { io.stop(); });
    // A fault in the server is printed and stops everything; a normal end stops nothing, since the
    // pending signal wait keeps run() going.
    boost::asio::co_spawn(io, web_server(std::move(routes), address), [&](std::exception_ptr fault) {
        if (fault) {
            try {
                std::rethrow_exception(fault);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
            io.stop();
        }
    });

    std::vector<std::thread> workers;
    // Starts at 1 because the main thread also runs the context; hardware_concurrency may return
    // 0, so 4 processors give 3 workers plus main, and 0 gives main alone.
    for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        workers.emplace_back([&] { io.run(); });
    io.run();
    for (auto& w : workers)
        w.join();
}
