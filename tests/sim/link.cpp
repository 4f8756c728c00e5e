/*
 * Carries a list of text fields as one packet, each field ending in a NUL byte, with descriptors
 * passed as SCM_RIGHTS control data; receive_with_fds reads without blocking and collects any
 * descriptors, and receive_message splits the packet back into fields.
 */
#include "link.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {
constexpr std::size_t MAX_FDS = 8;
}

void send_message(int socket, const std::vector<std::string>& fields, std::span<const int> fds)
{
    std::string packet;
    for (const auto& field : fields) {
        packet += field;
        // Every field, the last one too, gets its NUL: {"a", "b"} becomes a\0b\0, 4 bytes.
        packet += '\0';
    }
    iovec iov{packet.data(), packet.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)]{};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
    if (sendmsg(socket, &msg, MSG_NOSIGNAL) < 0)
        throw std::system_error(errno, std::generic_category(), "sending to the namespace");
}

long receive_with_fds(int socket, std::string& data, std::vector<int>& fds)
{
    char buffer[65536];
    iovec iov{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // With nothing waiting this gives -1 and EAGAIN; received descriptors come marked
    // close-on-exec.
    long got = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0) return got;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        // The descriptor count is the payload length after the control header, divided by the size
        // of an int.
        std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    data.append(buffer, static_cast<std::size_t>(got));
    return got;
}

std::optional<LinkMessage> receive_message(int socket)
{
    LinkMessage message;
    std::string packet;
    long got;
    do got = receive_with_fds(socket, packet, message.fds);
    while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::generic_category(), "receiving from the namespace");
    // A zero-length read is end of file; a call with nothing waiting throws, since the read does
    // not block.
    if (got == 0) return std::nullopt;
    for (std::size_t start = 0; start < packet.size();) {
        auto end = packet.find('\0', start);
        message.fields.push_back(packet.substr(start, end - start));
        start = end + 1;
    }
    return message;
}
