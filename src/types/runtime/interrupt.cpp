#include "interrupt.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace rt {

namespace {

// The handler's end of the process's one interrupt pipe. The pipe is never closed: a handler
// running on another thread may still write to it when a watch ends.
int interrupt_write_end = -1;

void on_interrupt(int)
{
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = write(interrupt_write_end, "", 1);
    errno = saved;
}

// The read end, or -1 when the pipe cannot be made.
int interrupt_read_end()
{
    static const int read_end = [] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        interrupt_write_end = ends[1];
        return ends[0];
    }();
    return read_end;
}

void drain(int descriptor)
{
    char bytes[64];
    while (read(descriptor, bytes, sizeof bytes) > 0) {
    }
}

bool set_interrupt_action(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace

struct Interrupt::Watch {
    Watch(const boost::asio::any_io_executor& executor, int descriptor) : pipe(executor, descriptor) {}
    boost::asio::posix::stream_descriptor pipe;
};

Interrupt::Interrupt(const boost::asio::any_io_executor& executor)
{
    const int read_end = interrupt_read_end();
    const int reader = read_end < 0 ? -1 : fcntl(read_end, F_DUPFD_CLOEXEC, 0);
    // A signal that cannot be watched counts as one received.
    if (reader < 0) {
        raised_->set({});
        return;
    }
    watch_ = std::make_unique<Watch>(executor, reader);
    drain(reader); // a Ctrl+C that an earlier watch did not take
    if (!set_interrupt_action(on_interrupt)) {
        raised_->set({});
        return;
    }
    watch_->pipe.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [raised = raised_](boost::system::error_code error) {
                                if (!error) raised->set({});
                            });
}

Interrupt::~Interrupt()
{
    // One switch from the handler to ignoring, with no default action in between that would end
    // the process before the tasks' release actions (the watchdog's "V").
    set_interrupt_action(SIG_IGN);
}

} // namespace rt
