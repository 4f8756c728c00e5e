/*
 * Checks command line parsing and the watchdog start-up path. Cli::try_parse returns either a Cli
 * carrying the watchdog flag or a ParseExit naming an output stream, an exit status and text to
 * print. Cli::parse acts on that result by ending the process, which a death test observes. The
 * last tests show that no watchdog is opened and the watchdog task ends at once when the flag is
 * absent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runtime.hpp"
#include "watchdod.hpp"

namespace {

// The help text starts with this line, and usage errors repeat it after their own message line.
const std::string USAGE = "Usage: velk-5827 [OPTIONS]\n";

} // namespace

TEST(Cli, CommandLines)
{
    enum class Outcome { Off, On, Usage, Help, Version };
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        // For a usage error: what the message names.
        std::string names;
    };
    // A repeated flag in either spelling is a usage error naming "watchdog", and so is any value
    // after '='. After "--", even -w counts as a stray argument. A help request wins over an
    // earlier -w.
    const Case cases[] = {
        {{}, Outcome::Off, ""},
        {{"-w"}, Outcome::On, ""},
        {{"--watchdog"}, Outcome::On, ""},
        {{"-x"}, Outcome::Usage, "-x"},
        {{"stray"}, Outcome::Usage, "stray"},
        {{"-w", "stray"}, Outcome::Usage, "stray"},
        {{"--", "-w"}, Outcome::Usage, "-w"},
        {{"--watchdog", "--watchdog"}, Outcome::Usage, "watchdog"},
        {{"-w", "-w"}, Outcome::Usage, "watchdog"},
        {{"-w", "--watchdog"}, Outcome::Usage, "watchdog"},
        {{"--watchdog=true"}, Outcome::Usage, "watchdog"},
        {{"--watchdog=1"}, Outcome::Usage, "watchdog"},
        {{"--watchdog="}, Outcome::Usage, "watchdog"},
        {{"-h"}, Outcome::Help, ""},
        {{"--help"}, Outcome::Help, ""},
        {{"-w", "-h"}, Outcome::Help, ""},
        {{"-V"}, Outcome::Version, ""},
        {{"--version"}, Outcome::Version, ""},
    };
    for (const Case& c : cases) {
        std::string line;
        // Joins the arguments into " -w stray" form so a failing case names its command line.
        for (const std::string& arg : c.args) line += " " + arg;
        SCOPED_TRACE("args:" + line);
        auto parsed = Cli::try_parse(c.args);
        if (c.outcome == Outcome::Off || c.outcome == Outcome::On) {
            // On failure the parser's own message is printed.
            ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<ParseExit>(parsed).text;
            EXPECT_EQ(std::get<Cli>(parsed).watchdog, c.outcome == Outcome::On);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
        const ParseExit& end = std::get<ParseExit>(parsed);
        switch (c.outcome) {
        case Outcome::Usage:
            EXPECT_EQ(end.stream, ParseExit::Stream::Stderr);
            EXPECT_EQ(end.status, 2);
            EXPECT_NE(end.text.find(c.names), std::string::npos) << end.text;
            // The usage line must follow a newline, so it stands on its own line after the error
            // message.
            EXPECT_NE(end.text.find("\n" + USAGE), std::string::npos) << end.text;
            break;
        case Outcome::Help:
            EXPECT_EQ(end.stream, ParseExit::Stream::Stdout);
            EXPECT_EQ(end.status, 0);
            EXPECT_TRUE(end.text.starts_with(USAGE)) << end.text;
            for (const char* flag : {"-h,--help", "-V,--version", "-w,--watchdog"})
                EXPECT_NE(end.text.find(flag), std::string::npos) << end.text;
            break;
        default:
            EXPECT_EQ(end.stream, ParseExit::Stream::Stdout);
            EXPECT_EQ(end.status, 0);
            EXPECT_EQ(end.text, "2.1.2-dirty\n");
            break;
        }
    }
}

TEST(Cli, HelpListsTheFlagWithoutDescription)
{
    const ParseExit end = std::get<ParseExit>(Cli::try_parse({"--help"}));
    const std::size_t flag = end.text.find("-w,--watchdog");
    ASSERT_NE(flag, std::string::npos);
    const std::size_t eol = end.text.find('\n', flag);
    // "-w,--watchdog" is 13 characters long, so anything other than spaces from offset 13 to the
    // end of that line would be a description.
    EXPECT_EQ(end.text.substr(flag, eol - flag).find_first_not_of(' ', 13), std::string::npos) << end.text;
}

// EXPECT_EXIT runs each parse in a child process and matches its exit code and its stderr against
// the pattern. The empty pattern for -V accepts any output.
TEST(CliDeathTest, ParseEndsTheProcessWithTheParserStatus)
{
    // The threadsafe style re-executes the test binary, which fails under user-mode emulation.
    GTEST_FLAG_SET(death_test_style, "fast");
    // argv needs mutable char arrays, and each list ends in nullptr as a real argv does.
    char name[] = "velk-5827";
    char unknown[] = "-x";
    char version[] = "-V";
    char* bad[] = {name, unknown, nullptr};
    char* asks_version[] = {name, version, nullptr};
    EXPECT_EXIT(Cli::parse(2, bad), testing::ExitedWithCode(2), "not expected: -x\nUsage: velk-5827");
    EXPECT_EXIT(Cli::parse(2, asks_version), testing::ExitedWithCode(0), "");
}

TEST(Watchdog, DisabledOpensNothing)
{
    // A disabled watchdog is a success holding an empty optional, not an error.
    Result<std::optional<Watchdog>> opened = Watchdog::open(false);
    ASSERT_TRUE(opened.ok());
    EXPECT_FALSE(opened->has_value());
}

TEST(WatchdogHandler, EndsAtOnceWithoutTheFlag)
{
    char name[] = "velk-5827";
    char* argv[] = {name, nullptr};
    // The handler reads the process arguments, so a list without -w is installed. It is cleared
    // again before asserting, so a failure cannot leave these arguments for later tests.
    set_process_args(1, argv);
    const rt::TaskResult result = run_task(watchdog_handler(), 2);
    set_process_args(0, nullptr);
    EXPECT_EQ(result.kind, rt::TaskResult::Kind::Ok);
}
