/*
 * Checks request targets and Host values against the URI grammar. read_target passes origin-form
 * targets through, strips an http or https scheme, splits the authority off at the first '/' or
 * '?', and checks it with valid_host. valid_host separates a bracketed IPv6 literal or a name from
 * an optional numeric port.
 */
#include "web/request_target.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unreserved characters, sub-delimiters and percent escapes; IPv4 addresses are of this form too.
bool reg_name(std::string_view name)
{
    constexpr std::string_view allowed = "-._~!$&'()*+,;=";
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '%') {
            // A '%' needs two hex digits after it: for "a%4", i + 2 is 3, not below the size of 3,
            // so the truncated escape fails.
            if (i + 2 >= name.size() || !hex_digit(name[i + 1]) || !hex_digit(name[i + 2]))
                return false;
            i += 2;
        } else if (!std::isalnum(static_cast<unsigned char>(c)) && allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Without a zone: a URI writes one escaped, and it names nothing to a remote client.
bool ipv6_address(std::string_view text)
{
    in6_addr address;
    // The copy gives inet_pton the NUL-terminated string it needs.
    return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// An empty port after the colon, as in "host:", passes, since digits of an empty view is true.
bool port_part(std::string_view rest) { return rest.empty() || (rest[0] == ':' && digits(rest.substr(1))); }

std::optional<std::string_view> strip_http_scheme(std::string_view target)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        std::string_view head = target.substr(0, scheme.size());
        // A target shorter than the scheme gives a shorter head, and the four-iterator equal then
        // returns false.
        if (std::equal(head.begin(), head.end(), scheme.begin(), scheme.end(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return target.substr(scheme.size());
    }
    return std::nullopt;
}

} // namespace

bool valid_host(std::string_view value)
{
    if (value.starts_with('[')) {
        std::size_t close = value.find(']');
        return close != std::string_view::npos && ipv6_address(value.substr(1, close - 1)) &&
               port_part(value.substr(close + 1));
    }
    std::size_t colon = value.find(':');
    // The first colon splits the value, so "a:b:c" leaves "b:c" as the port and fails.
    return reg_name(value.substr(0, colon)) && port_part(colon == std::string_view::npos ? "" : value.substr(colon));
}

std::optional<RequestTarget> read_target(std::string_view target)
{
    auto rest = target.starts_with('/') ? std::nullopt : strip_http_scheme(target);
    if (!rest)
        return RequestTarget{target, std::nullopt};
    std::size_t path = std::min(rest->find_first_of("/?"), rest->size());
    std::string_view authority = rest->substr(0, path);
    // An http URI must name a host; user information in it is refused.
    if (authority.empty() || authority.starts_with(':') || !valid_host(authority))
        return std::nullopt;
    return RequestTarget{rest->substr(path), authority};
}
