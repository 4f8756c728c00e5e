#pragma once
// What a handler answers, free of the HTTP library so handlers stay plain functions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct WebResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set instead of `body` when the bytes live for the whole run (the asset table).
    std::string_view static_body;

    std::string_view content() const { return static_body.empty() ? std::string_view(body) : static_body; }
};
