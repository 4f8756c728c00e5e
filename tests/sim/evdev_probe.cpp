// evdev-probe: reads /dev/input/event0 with libevdev as the daemon does (non-blocking, woken by
// edge-triggered epoll, resyncing after SYN_DROPPED) and prints one line per key event:
//   "key CODE VALUE TIME" for events read, "sync CODE VALUE TIME" for events of a resync,
//   "dropped" when events were lost; TIME is CLOCK_MONOTONIC in seconds at the moment of reading.
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double monotonic()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads until the device has nothing more; false on a read error.
bool drain(libevdev* dev)
{
    unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
    for (;;) {
        input_event ev{};
        int rc = libevdev_next_event(dev, flags, &ev);
        if (rc == -EINTR) continue;
        if (rc == -EAGAIN) {
            if (flags == LIBEVDEV_READ_FLAG_NORMAL) return true;
            flags = LIBEVDEV_READ_FLAG_NORMAL;
            continue;
        }
        if (rc < 0) {
            std::printf("error %s\n", std::strerror(-rc));
            return false;
        }
        bool syncing = rc == LIBEVDEV_READ_STATUS_SYNC;
        if (syncing && flags == LIBEVDEV_READ_FLAG_NORMAL) {
            std::printf("dropped\n");
            flags = LIBEVDEV_READ_FLAG_SYNC;
        } else if (ev.type == EV_KEY) {
            std::printf("%s %u %d %.9f\n", syncing ? "sync" : "key", ev.code, ev.value, monotonic());
        }
        std::fflush(stdout);
    }
}

} // namespace

int main()
{
    int fd = open("/dev/input/event0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    libevdev* dev = nullptr;
    int rc = fd < 0 ? -errno : libevdev_new_from_fd(fd, &dev);
    if (rc < 0) {
        std::fprintf(stderr, "evdev-probe: %s\n", std::strerror(-rc));
        return 1;
    }
    int poller = epoll_create1(EPOLL_CLOEXEC);
    epoll_event wanted{};
    wanted.events = EPOLLIN | EPOLLET;
    if (epoll_ctl(poller, EPOLL_CTL_ADD, fd, &wanted) != 0) {
        std::fprintf(stderr, "evdev-probe: epoll: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("ready %s\n", libevdev_get_name(dev));
    std::fflush(stdout);
    while (drain(dev)) {
        epoll_event got{};
        while (epoll_wait(poller, &got, 1, -1) < 0 && errno == EINTR) {
        }
    }
    libevdev_free(dev);
    close(fd);
    return 1;
}
