#pragma once
// The web files compiled into the program, and the handler of the asset route.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "web/response.hpp"

struct AssetEntry {
    std::string_view name;   // relative to the assets directory, "/" as separator
    std::string_view data;   // the file's bytes, in the program image
    std::array<std::uint8_t, 32> sha256;
    std::optional<std::uint64_t> modified;
    std::optional<std::uint64_t> created;
};

class Assets {
public:
    // Every row, sorted by name in byte order.
    static std::span<const AssetEntry> rows();

    // The row named `name` ("\" read as "/"); exact, case-sensitive match.
    static std::optional<AssetEntry> get(std::string_view name);
};

inline constexpr std::string_view ASSET_ROUTE_PREFIX = "/app/assets/";

// MIME type served for an asset name, by the extension of its last element.
std::string_view asset_content_type(std::string_view name);

// Answers GET /app/assets/... from the table; given the whole request URI.
WebResponse serve_asset(std::string_view request_uri);
