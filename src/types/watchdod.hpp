#pragma once
// The daemon's command line and the watchdog task that feeds "/dev/watchdog" when the
// command line asks for it.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "fd.hpp"

// Where the parser wants the process to end instead of going on: the text to print,
// on which stream, and the exit status.
struct ParseExit {
    enum class Stream { Stdout, Stderr };
    Stream stream;
    std::string text;
    int status;
};

struct Cli {
    bool watchdog = false;

    // `args` are the arguments after the program name.
    static std::variant<Cli, ParseExit> try_parse(std::vector<std::string> args);
    // Help, version or a bad command line print and end the process (0 or 2).
    static Cli parse(int argc, char** argv);
};

// The open watchdog device; releasing it writes the magic close character "V".
class Watchdog {
public:
    // Nothing opened when `enabled` is false.
    static Result<std::optional<Watchdog>> open(bool enabled);

    // Moved into place only: an assignment would first have to release the device it replaces.
    Watchdog(Watchdog&& other) noexcept = default;
    ~Watchdog();

    Status kick();

private:
    explicit Watchdog(io::UniqueFd fd) : fd_(std::move(fd)) {}

    io::UniqueFd fd_;
};

// The task reads the command line only when it first runs, so main keeps the process
// arguments here; they must outlive the task.
void set_process_args(int argc, char** argv);

boost::asio::awaitable<Status> watchdog_handler();
