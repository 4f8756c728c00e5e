/*
 * Exercises the io descriptor helpers over pipes: UniqueFd ownership, open's error text and mode,
 * fill's resumable partial reads, read_exact through signals and on empty non-blocking input,
 * read_to_end and write_all. Pipe owns both ends as UniqueFd with close-on-exec and offers put and
 * take, which require a whole transfer in one call. Errors are compared through report(), where a
 * system error reads as its message followed by "(os error N)".
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "fd.hpp"

namespace {

namespace fs = std::filesystem;

// F_GETFD fails with EBADF only when fd names no open descriptor, so any other outcome counts as
// open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

struct Pipe {
    io::UniqueFd read;
    io::UniqueFd write;

    // Extra flags go straight to pipe2; O_NONBLOCK makes a read on an empty pipe return at once
    // instead of waiting.
    explicit Pipe(int flags = 0)
    {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC | flags), 0);
        read.reset(ends[0]);
        write.reset(ends[1]);
    }

    void put(const std::string& bytes) const
    {
        ASSERT_EQ(::write(write.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    std::string take(std::size_t size) const
    {
        std::string bytes(size, '\0');
        // A single read must return all size bytes, so take only suits data that is already
        // queued.
        EXPECT_EQ(::read(read.get(), bytes.data(), size), ssize_t(size));
        return bytes;
    }
};

// Copies raw bytes into a string so records can be compared with literals and substrings.
template <std::size_t N>
std::string text_of(const std::array<std::uint8_t, N>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(UniqueFd, ClosesExactlyWhatItOwns)
{
    // fd keeps the number after the owners are gone, so the test can see it was closed when the
    // scope ended.
    int fd;
    {
        Pipe pipe;
        fd = pipe.read.get();
        io::UniqueFd moved = std::move(pipe.read);
        EXPECT_FALSE(pipe.read);
        EXPECT_TRUE(moved.valid());
        EXPECT_TRUE(is_open(fd));
        // Self move-assignment must leave the descriptor open and still owned.
        moved = std::move(moved);
        EXPECT_TRUE(is_open(fd)) << "self-move closed the descriptor";
    }
    EXPECT_FALSE(is_open(fd));

    Pipe pipe;
    const int write_end = pipe.write.get();
    // Move-assigning over a UniqueFd must close the descriptor it held before taking the other's.
    pipe.write = std::move(pipe.read);
    EXPECT_FALSE(is_open(write_end)) << "the replaced descriptor stays open";

    // release hands the number out without closing it, so the argument-less reset that follows has
    // nothing to close.
    const int kept = pipe.write.release();
    EXPECT_FALSE(pipe.write);
    pipe.write.reset();
    EXPECT_TRUE(is_open(kept));
    pipe.write.reset(kept);
    // Resetting to the number already held must not close it; otherwise the object would go on
    // owning a closed descriptor.
    pipe.write.reset(kept);
    EXPECT_TRUE(is_open(kept)) << "resetting to the held descriptor closed it";
    pipe.write.reset();
    EXPECT_FALSE(is_open(kept));
}

TEST(Open, ReportsTheSystemErrorAndForwardsTheMode)
{
    std::string pattern = (fs::temp_directory_path() / "fd_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;

    Result<io::UniqueFd> missing = io::open((dir / "missing").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().report(), "No such file or directory (os error 2)");

    // The umask is cleared so the new file's permissions are exactly the 0640 passed through open,
    // and the old mask is restored straight after.
    const mode_t mask = ::umask(0);
    Result<io::UniqueFd> created = io::open((dir / "new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    ::umask(mask);
    ASSERT_TRUE(created);
    EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms(0640));
    fs::remove_all(dir);
}

TEST(Fill, ReadsUntilFullOrTheDeviceHasNoMore)
{
    // missing counts the bytes of the 16-byte record still unfilled. It must equal rest's size
    // afterwards, and full must be true only when it is zero.
    struct Case {
        const char* name;
        int flags;
        std::string queued;
        bool close_writer;
        std::optional<std::string> error; // nothing: no error
        std::size_t missing;               // what `rest` still lacks without an error
    };
    // For example, with 10 bytes on a non-blocking pipe, fill stores them and stops, so rest
    // shrinks from 16 to 6 and the result is false rather than an error. Once the writer is
    // closed, reaching end of file short of 16 bytes is an error in either mode.
    const Case cases[] = {
        {"more than a record", 0, "0123456789abcdefXY", false, {}, 0},
        {"early end of file", 0, "0123456789", true, "failed to fill whole buffer", 0},
        {"non-blocking, part of a record", O_NONBLOCK, "0123456789", false, {}, 6},
        {"non-blocking, nothing yet", O_NONBLOCK, "", false, {}, 16},
        {"non-blocking, early end of file", O_NONBLOCK, "0123", true, "failed to fill whole buffer", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe(c.flags);
        pipe.put(c.queued);
        // Dropping the write end lets the reader see end of file after the queued bytes.
        if (c.close_writer) pipe.write.reset();
        std::array<std::uint8_t, 16> record{};
        // rest starts as a view of the whole record, and fill narrows it past each byte it stores.
        std::span<std::uint8_t> rest(record);
        Result<bool> full = io::fill(pipe.read.get(), rest);
        if (c.error) {
            ASSERT_FALSE(full);
            EXPECT_EQ(full.error().report(), *c.error);
            continue;
        }
        ASSERT_TRUE(full) << full.error().report();
        EXPECT_EQ(*full, c.missing == 0);
        EXPECT_EQ(rest.size(), c.missing);
        EXPECT_EQ(text_of(record).substr(0, 16 - c.missing), c.queued.substr(0, 16 - c.missing));
    }
}

// Three bytes and then eight are written. The first call leaves 5 missing, and the second fills
// exactly those 5 with "defgh" and leaves "XYZ" in the pipe, so fill reads no more than rest
// lacks.
TEST(Fill, GoesOnWhereItStopped)
{
    Pipe pipe(O_NONBLOCK);
    std::array<std::uint8_t, 8> record{};
    std::span<std::uint8_t> rest(record);
    pipe.put("abc");
    Result<bool> first = io::fill(pipe.read.get(), rest);
    ASSERT_TRUE(first && !*first);
    pipe.put("defghXYZ");
    Result<bool> second = io::fill(pipe.read.get(), rest);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(text_of(record), "abcdefgh");
    EXPECT_EQ(pipe.take(3), "XYZ");
}

TEST(ReadExact, FailsWhereFillWouldWait)
{
    // With nothing queued and O_NONBLOCK set, read_exact reports EAGAIN where fill would just
    // return false.
    const Pipe idle(O_NONBLOCK);
    const struct {
        const char* name;
        int fd;
        std::string error;
    } cases[] = {
        {"non-blocking, empty", idle.read.get(), "Resource temporarily unavailable (os error 11)"},
        {"no descriptor", -1, "Bad file descriptor (os error 9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint8_t, 4> buffer{};
        Status read = io::read_exact(c.fd, buffer);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().report(), c.error);
    }
}

namespace {

// Atomic because the handler runs on the reader thread while the main thread polls the count.
std::atomic<int> signals_seen{0};

void count_signal(int) { ++signals_seen; }

} // namespace

// Signals that land while the reader waits must not end the read.
TEST(ReadExact, GoesOnThroughSignals)
{
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocked read returns EINTR when the handler runs, so read_exact itself
    // must retry.
    action.sa_flags = 0; // no SA_RESTART: the read itself sees EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe;
    std::array<std::uint8_t, 4> buffer{};
    std::atomic<bool> done{false};
    Status result;
    // The reader blocks on an empty pipe; result and done are only read after join.
    std::thread reader([&] {
        result = io::read_exact(pipe.read.get(), buffer);
        done = true;
    });
    // Sends up to three signals, each time waiting up to ten seconds for the handler to run, and
    // stops early if the read has already ended.
    for (int i = 0; i < 3 && !done; ++i) {
        const int before = signals_seen;
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (signals_seen == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    // Data arrives only after the signals, so a read_exact that gave up on EINTR would already
    // have failed.
    pipe.put("wxyz");
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(text_of(buffer), "wxyz");
}

TEST(ReadToEnd, ReadsPastOneChunk)
{
    Pipe pipe;
    std::string text;
    // Builds over 10000 bytes of numbered pieces so that a dropped or repeated piece would change
    // the text.
    for (int i = 0; text.size() < 10000; ++i) text += std::to_string(i) + ",";
    pipe.put(text);
    // Closing the writer gives the end of file that read_to_end stops at.
    pipe.write.reset();
    Result<std::string> read = io::read_to_end(pipe.read.get());
    ASSERT_TRUE(read) << read.error().report();
    EXPECT_EQ(*read, text);
}

TEST(WriteAll, WritesEveryByteOrTheSystemError)
{
    // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    // 20000 bytes fit in a Linux pipe's default buffer, so write_all finishes before take drains
    // them.
    std::string text(20000, 'x');
    ASSERT_TRUE(io::write_all(pipe.write.get(), text));
    EXPECT_EQ(pipe.take(text.size()), text);

    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    ASSERT_TRUE(io::write_all(pipe.write.get(), bytes));
    EXPECT_EQ(pipe.take(3), "\x01\x02\x03");

    // Every write to /dev/full fails with ENOSPC.
    Result<io::UniqueFd> full = io::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_TRUE(full);
    Status to_full = io::write_all(full->get(), "V");
    ASSERT_FALSE(to_full);
    EXPECT_EQ(to_full.error().report(), "No space left on device (os error 28)");

    // Closing the only read end makes the next write fail with EPIPE, error 32.
    pipe.read.reset();
    Status to_closed = io::write_all(pipe.write.get(), "0");
    ASSERT_FALSE(to_closed);
    EXPECT_EQ(to_closed.error().report(), "Broken pipe (os error 32)");
}
