#pragma once
// File descriptors: the one owner type, and the open, read and write loops that every module
// shares. Each call repeats itself while a signal interrupts it; an operating-system failure is
// returned as its error value, without a context (the callers know which path it was).
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace io {

// Owns one descriptor and closes it once, when dropped or reset. Moved, never copied; a
// moved-from or default owner holds nothing.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the held descriptor, if any, and takes `fd` in its place.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// `mode` matters only when `flags` may create the file.
Result<UniqueFd> open(const char* path, int flags, mode_t mode = 0);

// Every byte, in as many writes as it takes; a write that takes none is the error
// "failed to write whole buffer".
Status write_all(int fd, std::span<const std::uint8_t> bytes);
Status write_all(int fd, std::string_view text);

// Reads into `rest` until it is full, shrinking it by what came; an end of file first is the
// error "failed to fill whole buffer". True when full; false when a non-blocking descriptor has
// nothing more yet, `rest` then being what is still missing.
Result<bool> fill(int fd, std::span<std::uint8_t>& rest);
// The same on a blocking descriptor: the whole buffer or an error.
Status read_exact(int fd, std::span<std::uint8_t> buffer);

// Everything up to the end of the file.
Result<std::string> read_to_end(int fd);

} // namespace io
