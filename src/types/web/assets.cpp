/*
 * Looks up the embedded asset table by name and builds answers from it. serve_asset strips the
 * query and every leading route prefix; get turns backslashes into slashes and binary-searches the
 * rows, which must be sorted by name as string_view orders them. The content type comes from the
 * extension of the last path segment.
 */
#include "web/assets.hpp"

#include <algorithm>
#include <string>

namespace {

struct ContentType {
    std::string_view extension;
    std::string_view mime;
};

constexpr ContentType CONTENT_TYPES[] = {
    {"css", "text/css"},     {"js", "text/javascript"},         {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},     {"woff", "application/font-woff"}, {"woff2", "font/woff2"},
};

} // namespace

std::optional<AssetEntry> Assets::get(std::string_view name)
{
    std::string key(name);
    // "css\a.css" finds the row of "css/a.css".
    std::replace(key.begin(), key.end(), '\\', '/');
    // string_view compares bytes as unsigned char, a prefix first: the table's order.
    auto table = rows();
    auto it = std::ranges::lower_bound(table, std::string_view(key), {}, &AssetEntry::name);
    // lower_bound gives the first row not less than the key, so an exact match is still checked.
    if (it == table.end() || it->name != key)
        return std::nullopt;
    return *it;
}

std::string_view asset_content_type(std::string_view name)
{
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
    std::string_view last = name.substr(name.rfind('/') + 1);
    auto dot = last.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view extension = last.substr(dot + 1);
        for (const ContentType& type : CONTENT_TYPES)
            if (type.extension == extension)
                return type.mime;
    }
    // For a name without a dot or with an unknown extension, such as "README".
    return "application/octet-stream";
}

WebResponse serve_asset(std::string_view request_uri)
{
    std::string_view name = request_uri.substr(0, request_uri.find('?'));
    // Repeated prefixes are all removed.
    while (name.starts_with(ASSET_ROUTE_PREFIX))
        name.remove_prefix(ASSET_ROUTE_PREFIX.size());

    auto entry = Assets::get(name);
    // A miss answers 404 with a plain-text body instead of asset data.
    if (!entry)
        return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 Not Found", {}};
    return {200, {{"Content-Type", std::string(asset_content_type(name))}}, {}, entry->data};
}
