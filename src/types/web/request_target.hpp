#pragma once
// What the server reads of a request's target and Host field, by the URI grammar.
#include <optional>
#include <string_view>

struct RequestTarget {
    std::string_view path_and_query; // what the request is routed by
    // Named by an absolute-form target ("http://authority/path"), which stands for Host.
    std::optional<std::string_view> authority;
};

// None for an absolute-form target whose authority is not a valid host. A target that is
// neither origin nor absolute form is kept whole: it matches no route.
std::optional<RequestTarget> read_target(std::string_view target);

// uri-host [":" port]: a registered name, an IPv4 address or an IPv6 address in brackets.
bool valid_host(std::string_view value);
