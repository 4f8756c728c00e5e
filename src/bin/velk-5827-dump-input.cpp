// Prints every panel-key event of the key device as the daemon maps it.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "error.hpp"
#include "input_event.hpp"
#include "key_map.hpp"

namespace {

constexpr const char* INPUT_PATH = "/dev/input/event0";

// Fills the whole buffer; an end of file before that is an error.
Status read_exact(int fd, std::span<std::uint8_t> buffer)
{
    while (!buffer.empty()) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return Error("failed to fill whole buffer");
        buffer = buffer.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

void print_line(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

Status dump_events(int fd)
{
    std::array<std::uint8_t, INPUT_EVENT_SIZE> buffer;
    for (;;) {
        if (Status filled = read_exact(fd, buffer); !filled) return filled;
        Result<InputEvent> event = parse_input_event(buffer);
        if (!event) return std::move(event).error();
        if (const auto key = map_key({event->type, event->code, event->value}))
            print_line(format_velk_event(*key) + "\n");
    }
}

Status dump_input_main()
{
    print_line("The utility prints any input event (/dev/input/event0)\n");
    const int fd = ::open(INPUT_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::last_os();
    Status ended = dump_events(fd);
    ::close(fd);
    return ended;
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    return exit_status(dump_input_main());
}
