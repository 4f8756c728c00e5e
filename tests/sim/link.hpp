#pragma once
// Messages between the runner and the init process of the namespace: one packet of text fields
// separated by NUL bytes, with file descriptors riding along.
#include <optional>
#include <span>
#include <string>
#include <vector>

struct LinkMessage {
    std::vector<std::string> fields;
    std::vector<int> fds;
};

void send_message(int socket, const std::vector<std::string>& fields, std::span<const int> fds = {});
// Nothing on end of file (the other side has gone).
std::optional<LinkMessage> receive_message(int socket);

// Takes the descriptors passed along with a read from a stream or packet socket; the bytes go to data.
// Returns the count of bytes read (0 at end of file) or -1 with errno.
long receive_with_fds(int socket, std::string& data, std::vector<int>& fds);
