#include "watchdod.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>

#include <fcntl.h>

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
    Result<io::UniqueFd> fd = io::open(WATCHDOG_PATH, O_WRONLY | O_CLOEXEC);
    if (!fd) return std::move(fd).error();
    return std::optional<Watchdog>(Watchdog(std::move(*fd)));
}

Watchdog::~Watchdog()
{
    // The magic close: the driver stops the timer instead of rebooting.
    if (fd_) (void)io::write_all(fd_.get(), "V");
}

Status Watchdog::kick() { return io::write_all(fd_.get(), "0"); }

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
