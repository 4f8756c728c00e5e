/*
 * Wraps raw POSIX descriptor calls with EINTR retry and `Error` results. `UniqueFd` closes what it
 * owns, and `open` hands back such an owner. The write, fill and read loops keep calling until the
 * buffer is done or a failure or end of file stops them.
 */
#include "fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace io {

namespace {

// A system call that reports failure as a negative value and errno, repeated while a signal
// interrupts it.
template <class Call>
auto retry_interrupted(Call call)
{
    // errno is read only after a negative result, because a successful call may leave a stale
    // EINTR in it.
    decltype(call()) rc;
    do rc = call();
    while (rc < 0 && errno == EINTR);
    return rc;
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    reset(other.release());
    return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd)
{
    const int old = std::exchange(fd_, fd);
    // Resetting to the descriptor already held keeps it open. In a self-move, `release` sets it to
    // -1 first, so nothing is closed and the descriptor stays held.
    if (old >= 0 && old != fd) ::close(old);
}

Result<UniqueFd> open(const char* path, int flags, mode_t mode)
{
    const int fd = retry_interrupted([&] { return ::open(path, flags, mode); });
    if (fd < 0) return Error::last_os();
    return UniqueFd(fd);
}

Status write_all(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0) return Error::last_os();
        // Without this check, a write that takes no bytes would loop for ever.
        if (n == 0) return Error("failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status write_all(int fd, std::string_view text)
{
    return write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<bool> fill(int fd, std::span<std::uint8_t>& rest)
{
    while (!rest.empty()) {
        const ssize_t n = retry_interrupted([&] { return ::read(fd, rest.data(), rest.size()); });
        // Returns false with `rest` still marking the missing part, so a later call resumes where
        // this one stopped.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0) return Error::last_os();
        if (n == 0) return Error("failed to fill whole buffer");
        rest = rest.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

Status read_exact(int fd, std::span<std::uint8_t> buffer)
{
    Result<bool> full = fill(fd, buffer);
    if (!full) return std::move(full).error();
    // A descriptor that runs dry before the buffer is full is reported as EAGAIN.
    if (!*full) return Error::os(EAGAIN);
    return {};
}

Result<std::string> read_to_end(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = retry_interrupted([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) return Error::last_os();
        // A read of zero bytes is the end of the file, even when no text came at all.
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace io
