#include "watchdod.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/interval.hpp"

namespace {

constexpr const char* WATCHDOG_PATH = "/dev/watchdog";
constexpr std::chrono::seconds KICK_PERIOD{5};

int process_argc = 0;
char** process_argv = nullptr;

// The parser's message, then its usage line and its pointer to the help.
std::string failure_message(const CLI::App* app, const CLI::Error& e)
{
    const std::string help = app->help();
    return std::string(e.what()) + "\n" + help.substr(0, help.find('\n') + 1) + "Run with --help for more information.\n";
}

// CLI11 lets "--watchdog=true" through even with flag overrides disabled.
void reject_flag_value(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        if (arg == "--") return;
        if (std::string_view(arg).starts_with("--watchdog=")) throw CLI::ArgumentMismatch::FlagOverride("watchdog");
    }
}

Status write_byte(int fd, char byte)
{
    for (;;) {
        const ssize_t n = ::write(fd, &byte, 1);
        if (n == 1) return {};
        if (n == 0) return Error("failed to write whole buffer");
        if (errno != EINTR) return Error::last_os();
    }
}

} // namespace

std::variant<Cli, ParseExit> Cli::try_parse(std::vector<std::string> args)
{
    Cli cli;
    CLI::App app{"", "velk-5827"};
    app.set_version_flag("-V,--version", "2.1.2-dirty");
    app.add_flag("-w,--watchdog", cli.watchdog)->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
    app.failure_message(failure_message);
    try {
        reject_flag_value(args);
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        const int code = app.exit(e, out, err);
        if (code == 0) return ParseExit{ParseExit::Stream::Stdout, out.str(), 0};
        return ParseExit{ParseExit::Stream::Stderr, err.str(), 2};
    }
    return cli;
}

Cli Cli::parse(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto parsed = try_parse(std::move(args));
    if (Cli* cli = std::get_if<Cli>(&parsed)) return *cli;
    const ParseExit& end = std::get<ParseExit>(parsed);
    std::fputs(end.text.c_str(), end.stream == ParseExit::Stream::Stdout ? stdout : stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // The other workers are still running: no static destructors under their feet.
    std::_Exit(end.status);
}

Result<std::optional<Watchdog>> Watchdog::open(bool enabled)
{
    if (!enabled) return std::optional<Watchdog>();
    // The existing device only: creating a plain file here would be fed while nothing
    // guards the system.
    const int fd = ::open(WATCHDOG_PATH, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Error::last_os();
    return std::optional<Watchdog>(Watchdog(fd));
}

Watchdog::Watchdog(Watchdog&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Watchdog& Watchdog::operator=(Watchdog&& other) noexcept
{
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Watchdog::~Watchdog() { release(); }

void Watchdog::release()
{
    if (fd_ < 0) return;
    // The magic close: the driver stops the timer instead of rebooting.
    (void)write_byte(fd_, 'V');
    ::close(fd_);
    fd_ = -1;
}

Status Watchdog::kick() { return write_byte(fd_, '0'); }

void set_process_args(int argc, char** argv)
{
    process_argc = argc;
    process_argv = argv;
}

boost::asio::awaitable<Status> watchdog_handler()
{
    const Cli cli = Cli::parse(process_argc, process_argv);
    Result<std::optional<Watchdog>> opened = Watchdog::open(cli.watchdog);
    if (!opened) co_return std::move(opened).error();
    std::optional<Watchdog>& device = *opened;
    if (!device) co_return Status{};
    for (;;) {
        co_await rt::sleep_for(KICK_PERIOD);
        // Leaving the frame releases the device: "V" goes out before the error does.
        if (Status kicked = device->kick(); !kicked) co_return kicked;
    }
}
