/*
 * Moves the calling process into a new network namespace with loopback up and, when a host
 * hardware address is found, a veth pair eth0 and eth1 whose ends both carry that address. The
 * pair comes from one rtnetlink RTM_NEWLINK request that Request assembles byte by byte, with
 * nested attributes sized once their contents are in. send_request fills in the total length,
 * sends the request and turns the kernel's acknowledgement into 0 or an errno value; failures are
 * thrown as system_error.
 */
#include "network.hpp"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

using HardwareAddress = std::array<std::uint8_t, 6>;

[[noreturn]] void fail(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

std::optional<HardwareAddress> parse_address(const std::string& text)
{
    std::array<unsigned, 6> parts{};
    char end;
    // The trailing %c converts only when text follows the sixth part, which makes 7 conversions
    // and a rejection.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
                    &parts[5], &end) != 6)
        return std::nullopt;
    HardwareAddress address;
    for (std::size_t i = 0; i < address.size(); ++i) address[i] = static_cast<std::uint8_t>(parts[i]);
    return address;
}

// Read from sysfs, which shows the host's interfaces even when the runner was started in a
// network namespace of its own.
std::optional<HardwareAddress> host_hardware_address()
{
    std::optional<HardwareAddress> first;
    int first_index = INT_MAX;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
        std::ifstream address_file(entry.path() / "address"), index_file(entry.path() / "ifindex");
        std::string text;
        int index;
        // Keeps the entry with the lowest ifindex whose files read; a directory that cannot be
        // listed leaves the result empty.
        if (!(address_file >> text) || !(index_file >> index) || index >= first_index) continue;
        const std::optional<HardwareAddress> address = parse_address(text);
        // An unparsable or all-zero address is passed over, so the next lowest index can win.
        if (!address || *address == HardwareAddress{}) continue;
        first = address;
        first_index = index;
    }
    return first;
}

void bring_up_loopback()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(errno, "socket");
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // IFF_UP is added to the current flags; if reading them fails, the set is skipped and errno is
    // that of the read.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    const int error = errno;
    close(fd);
    if (!up) fail(error, "bring up lo");
}

// One rtnetlink request: the header, then attributes, nested ones among them.
class Request {
public:
    Request(std::uint16_t type, std::uint16_t flags)
    {
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = 1;
        // nlmsg_len stays 0 here and is filled in by finish.
        append(&header, sizeof header);
    }

    void append(const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const char*>(data);
        bytes_.insert(bytes_.end(), bytes, bytes + size);
        // Pads to 4-byte alignment: IFLA_IFNAME "eth0" is a 4-byte head with rta_len 9 plus 5
        // bytes of text, 12 bytes after padding.
        bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    }
    void attribute(std::uint16_t type, const void* data, std::size_t size)
    {
        const rtattr head{static_cast<unsigned short>(RTA_LENGTH(size)), type};
        append(&head, sizeof head);
        if (size > 0) append(data, size);
    }
    void attribute(std::uint16_t type, const std::string& text) { attribute(type, text.c_str(), text.size() + 1); }
    // The nested attributes are those added until end_nested(the returned mark).
    std::size_t begin_nested(std::uint16_t type)
    {
        const std::size_t mark = bytes_.size();
        // A placeholder head of RTA_LENGTH(0); end_nested overwrites its length with all bytes
        // appended since the mark, padding included.
        attribute(type, nullptr, 0);
        return mark;
    }
    void end_nested(std::size_t mark) { set_length(mark, bytes_.size() - mark); }

    const std::vector<char>& finish()
    {
        nlmsghdr header;
        std::memcpy(&header, bytes_.data(), sizeof header);
        // Must come after the last attribute, since the length is the byte count at this moment.
        header.nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
        std::memcpy(bytes_.data(), &header, sizeof header);
        return bytes_;
    }

private:
    void set_length(std::size_t at, std::size_t length)
    {
        rtattr head;
        std::memcpy(&head, bytes_.data() + at, sizeof head);
        head.rta_len = static_cast<unsigned short>(length);
        std::memcpy(bytes_.data() + at, &head, sizeof head);
    }

    std::vector<char> bytes_;
};

// Sends `request` and waits for the kernel's acknowledgement; its error, or 0.
int send_request(Request& request)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    const std::vector<char>& bytes = request.finish();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int error = 0;
    if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = errno;
    } else {
        std::array<char, 4096> answer;
        const ssize_t got = recv(fd, answer.data(), answer.size(), 0);
        nlmsghdr header;
        nlmsgerr result;
        // A reply shorter than a header plus nlmsgerr, or one that is not NLMSG_ERROR, counts as
        // EPROTO; an error of 0 is the plain acknowledgement.
        if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof result))) {
            error = got < 0 ? errno : EPROTO;
        } else {
            std::memcpy(&header, answer.data(), sizeof header);
            std::memcpy(&result, answer.data() + NLMSG_HDRLEN, sizeof result);
            // The kernel reports a negative errno, negated here into a positive one.
            error = header.nlmsg_type == NLMSG_ERROR ? -result.error : EPROTO;
        }
    }
    close(fd);
    return error;
}

void add_veth_pair(const HardwareAddress& address)
{
    // NLM_F_EXCL makes an existing eth0 an error instead of a change to it.
    Request request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    const ifinfomsg link{};
    request.append(&link, sizeof link);
    request.attribute(IFLA_IFNAME, std::string("eth0"));
    request.attribute(IFLA_ADDRESS, address.data(), address.size());
    const std::size_t info = request.begin_nested(IFLA_LINKINFO);
    request.attribute(IFLA_INFO_KIND, std::string("veth"));
    const std::size_t data = request.begin_nested(IFLA_INFO_DATA);
    const std::size_t peer = request.begin_nested(VETH_INFO_PEER);
    request.append(&link, sizeof link);
    request.attribute(IFLA_IFNAME, std::string("eth1"));
    request.attribute(IFLA_ADDRESS, address.data(), address.size());
    // Closed innermost first, so each outer length covers the inner ones.
    request.end_nested(peer);
    request.end_nested(data);
    request.end_nested(info);
    if (const int error = send_request(request); error != 0) fail(error, "create the veth pair eth0, eth1");
}

} // namespace

void enter_private_network()
{
    // Read before the unshare; without an address the new namespace has only lo.
    const std::optional<HardwareAddress> address = host_hardware_address();
    if (unshare(CLONE_NEWNET) != 0) fail(errno, "unshare the network");
    bring_up_loopback();
    if (address) add_veth_pair(*address);
}
