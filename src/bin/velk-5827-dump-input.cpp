// Prints every panel-key event of the key device as the daemon maps it.
#include <array>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>

#include <fcntl.h>

#include "error.hpp"
#include "fd.hpp"
#include "input_event.hpp"
#include "key_map.hpp"

namespace {

void print_line(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    // Flushed so each line appears at once, even when stdout is a pipe.
    std::fflush(stdout);
}

Status dump_events(int fd)
{
    std::array<std::uint8_t, INPUT_EVENT_SIZE> buffer;
    for (;;) {
        // Each pass reads one whole event record; a read failure ends the loop and is returned.
        if (Status filled = io::read_exact(fd, buffer); !filled) return filled;
        Result<InputEvent> event = parse_input_event(buffer);
        if (!event) return std::move(event).error();
        // Events that map_key does not map are dropped without output.
        if (const auto key = map_key({event->type, event->code, event->value}))
            print_line(format_velk_event(*key) + "\n");
    }
}

Status dump_input_main()
{
    print_line(std::string("The utility prints any input event (") + KEY_DEVICE_PATH + ")\n");
    // Opened blocking, so read_exact just waits for the next event without an event loop.
    Result<io::UniqueFd> fd = io::open(KEY_DEVICE_PATH, O_RDONLY | O_CLOEXEC);
    if (!fd) return std::move(fd).error();
    return dump_events(fd->get());
}

} // namespace

int main()
{
    // Output to a closed pipe then fails instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    return exit_status(dump_input_main());
}
