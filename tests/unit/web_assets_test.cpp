/*
 * Checks the built-in web asset table against the files it was built from. The rows must be in
 * name order with the expected sizes and timestamps, and their bytes and SHA-256 must match each
 * source file. Two integrity constants must match the SHA-384 of the served bytes. Assets::get
 * finds rows by exact name after turning backslashes into slashes, and asset_content_type picks a
 * type from the extension. serve_asset strips the URI prefix and query and answers either the
 * row's bytes in place or a plain text 404.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "support/files.hpp"
#include "web/asset_integrity.hpp"
#include "web/assets.hpp"

namespace {

// Expected name, size in bytes and content type of one table row.
struct Row {
    std::string_view name;
    std::size_t bytes;
    std::string_view content_type;
};

// Listed in the same byte order the table must keep. A size of 0 means the size is not checked.
const Row EXPECTED_ROWS[] = {
    {"bootstrap.bundle.min.js", 80721, "text/javascript"},
    {"bootstrap.min.css", 232803, "text/css"},
    {"htmx.min.js", 49567, "text/javascript"},
    {"open-sans/Light/OpenSans-Light.svg", 265315, "image/svg+xml"},
    {"open-sans/Light/OpenSans-Light.ttf", 107460, "font/ttf"},
    {"open-sans/Light/OpenSans-Light.woff", 62844, "application/font-woff"},
    {"open-sans/Light/OpenSans-Light.woff2", 45900, "font/woff2"},
    {"open-sans/Regular/OpenSans-Regular.svg", 273434, "image/svg+xml"},
    {"open-sans/Regular/OpenSans-Regular.ttf", 106252, "font/ttf"},
    {"open-sans/Regular/OpenSans-Regular.woff", 63712, "application/font-woff"},
    {"open-sans/Regular/OpenSans-Regular.woff2", 47016, "font/woff2"},
    {"open-sans/Semibold/OpenSans-Semibold.svg", 1187874, "image/svg+xml"},
    {"open-sans/Semibold/OpenSans-Semibold.ttf", 221328, "font/ttf"},
    {"open-sans/Semibold/OpenSans-Semibold.woff", 69888, "application/font-woff"},
    {"open-sans/Semibold/OpenSans-Semibold.woff2", 63728, "font/woff2"},
    {"open-sans/SemiboldItalic/OpenSans-SemiboldItalic.svg", 297355, "image/svg+xml"},
    {"open-sans/SemiboldItalic/OpenSans-SemiboldItalic.ttf", 130692, "font/ttf"},
    {"open-sans/SemiboldItalic/OpenSans-SemiboldItalic.woff", 75620, "application/font-woff"},
    {"open-sans/SemiboldItalic/OpenSans-SemiboldItalic.woff2", 56660, "font/woff2"},
    {"styles.css", 0, "text/css"}, // our own file: its size is whatever it is
};

// Where the build took each row's bytes from.
std::string source_path(std::string_view name)
{
    const std::string root = VELK_SOURCE_DIR;
    if (name == "styles.css")
        return root + "/assets/styles.css";
    if (name == "bootstrap.min.css")
        return root + "/node_modules/bootstrap/dist/css/bootstrap.min.css";
    if (name == "bootstrap.bundle.min.js")
        return root + "/node_modules/bootstrap/dist/js/bootstrap.bundle.min.js";
    if (name == "htmx.min.js")
        return root + "/node_modules/htmx.org/dist/htmx.min.js";
    // Every remaining row is a font, found by its own path under the open-sans-fonts package.
    return root + "/node_modules/open-sans-fonts/" + std::string(name);
}

// One-shot hash with OpenSSL. The raw digest bytes are returned, not hex; out fits any digest
// size.
std::string digest(const EVP_MD* md, std::string_view bytes)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sri(std::string_view bytes)
{
    std::string sha = digest(EVP_sha384(), bytes);
    // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL. For SHA-384's
    // 48 bytes that is 4 * 16 + 1 = 65, and the resize keeps the 64 characters it reports.
    std::string out(4 * ((sha.size() + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(sha.data()), static_cast<int>(sha.size()));
    out.resize(static_cast<std::size_t>(len));
    return "sha384-" + out;
}

// Returns the value of the first header whose name matches exactly, case included, or an empty
// view when none does.
std::string_view header(const WebResponse& r, std::string_view name)
{
    for (const auto& [key, value] : r.headers)
        if (key == name)
            return value;
    return {};
}

} // namespace

TEST(Assets, TableHoldsTheTwentyFilesInByteOrder)
{
    auto rows = Assets::rows();
    ASSERT_EQ(rows.size(), std::size(EXPECTED_ROWS));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& want = EXPECTED_ROWS[i];
        EXPECT_EQ(rows[i].name, want.name);
        if (want.bytes != 0) {
            EXPECT_EQ(rows[i].data.size(), want.bytes) << want.name;
        }
        // Every row carries the same value for both times.
        EXPECT_EQ(rows[i].modified, 1737369850u) << want.name;
        EXPECT_EQ(rows[i].created, 1737369850u) << want.name;
        if (i > 0) {
            // The strict comparison also rules out duplicate names.
            EXPECT_LT(rows[i - 1].name, rows[i].name);
        }
    }
}

TEST(Assets, EveryRowHoldsTheBytesAndDigestOfItsFile)
{
    for (const AssetEntry& row : Assets::rows()) {
        std::string file = read_file(source_path(row.name));
        EXPECT_TRUE(row.data == file) << row.name;
        std::string sha = digest(EVP_sha256(), file);
        // The stored digest is unsigned bytes and the computed one is a char string, so each char
        // is converted to unsigned char before comparing.
        EXPECT_TRUE(std::equal(row.sha256.begin(), row.sha256.end(), sha.begin(), sha.end(),
                               [](std::uint8_t a, char b) { return a == static_cast<unsigned char>(b); }))
            << row.name;
    }
}

TEST(Assets, IntegrityValuesMatchTheServedFiles)
{
    // The constants must equal the hash of the bytes actually served, not only the published text
    // below.
    EXPECT_EQ(BOOTSTRAP_CSS_INTEGRITY, sri(Assets::get("bootstrap.min.css")->data));
    EXPECT_EQ(BOOTSTRAP_JS_INTEGRITY, sri(Assets::get("bootstrap.bundle.min.js")->data));
    // The values Bootstrap publishes for 5.3.3.
    EXPECT_EQ(BOOTSTRAP_CSS_INTEGRITY, "sha384-QWTKZyjpPEjISv5WaRU9OFeRpok6YctnYmDr5pNlyT2bRjXh0JMhjY6hW+ALEwIH");
    EXPECT_EQ(BOOTSTRAP_JS_INTEGRITY, "sha384-YvpcrYf0tY3lHB60NNkmXc5s9fDVZLESaAA55NDzOxhy9GkcIdslK1eN7N6jIeHz");
}

TEST(Assets, GetFindsEveryRowAndRefersToTheTable)
{
    for (const AssetEntry& row : Assets::rows()) {
        auto found = Assets::get(row.name);
        ASSERT_TRUE(found) << row.name;
        EXPECT_EQ(found->name, row.name);
        // Equal data pointers show that get hands back the table's own bytes.
        EXPECT_EQ(found->data.data(), row.data.data()) << "bytes must not be copied";
    }
}

TEST(Assets, GetMatchesExactlyAfterTheBackslashRule)
{
    auto with_slashes = Assets::get("open-sans/Regular/OpenSans-Regular.ttf");
    auto with_backslashes = Assets::get("open-sans\\Regular\\OpenSans-Regular.ttf");
    ASSERT_TRUE(with_backslashes);
    // Both spellings must land on the very same row.
    EXPECT_EQ(with_backslashes->data.data(), with_slashes->data.data());

    // Matching is exact and case-sensitive, with no trimming of slashes, no prefix match and no
    // percent-decoding.
    for (std::string_view absent : {"", "STYLES.CSS", "Styles.css", "styles.cs", "styles.css/", "/styles.css",
                                     "open-sans", "open-sans/", "htmx.min", "a", "zzz",
                                     "open-sans/Bold/OpenSans-Bold.woff2", "styles%2Ecss"})
        EXPECT_FALSE(Assets::get(absent)) << absent;
    // The explicit length 11 keeps a trailing NUL in the view, so the name differs from the row by
    // that byte.
    EXPECT_FALSE(Assets::get(std::string_view("styles.css\0", 11)));
}

TEST(Assets, ContentTypeByExtension)
{
    // Only the text after the final dot decides. "a.min.js" counts as JavaScript, while "css" with
    // no dot, "dir.css/file" and empty text fall back to octet-stream.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a.css", "text/css"},
        {"a.js", "text/javascript"},
        {"a.svg", "image/svg+xml"},
        {"a.ttf", "font/ttf"},
        {"a.woff", "application/font-woff"},
        {"a.woff2", "font/woff2"},
        {"a.min.js", "text/javascript"},
        {"a.png", "application/octet-stream"},
        {"css", "application/octet-stream"},
        {"dir.css/file", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(asset_content_type(name), type) << name;
}

TEST(ServeAsset, FoundAnswersTheBytesWithOnlyAContentType)
{
    // After "/app/assets/", any further "/app/assets/" that starts with a slash is stripped again,
    // and everything from '?' on is dropped. Backslashes in the rest still resolve to the row.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/app/assets/styles.css", "styles.css"},
        {"/app/assets/styles.css?v=2", "styles.css"},
        {"/app/assets//app/assets/styles.css", "styles.css"},
        {"/app/assets//app/assets//app/assets/htmx.min.js?x", "htmx.min.js"},
        {"/app/assets/open-sans/Regular/OpenSans-Regular.woff2", "open-sans/Regular/OpenSans-Regular.woff2"},
        {"/app/assets/open-sans\\Light\\OpenSans-Light.svg", "open-sans/Light/OpenSans-Light.svg"},
    };
    for (const auto& [uri, name] : cases) {
        WebResponse r = serve_asset(uri);
        auto row = Assets::get(name);
        EXPECT_EQ(r.status, 200u) << uri;
        ASSERT_EQ(r.headers.size(), 1u) << uri;
        EXPECT_EQ(r.headers[0].first, "Content-Type");
        EXPECT_EQ(r.headers[0].second, asset_content_type(name)) << uri;
        // The bytes travel in static_body pointing into the table, so body stays empty.
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(r.static_body.data(), row->data.data()) << uri;
        EXPECT_EQ(r.static_body.size(), row->data.size()) << uri;
    }
    EXPECT_EQ(header(serve_asset("/app/assets/styles.css"), "Content-Type"), "text/css");
    EXPECT_EQ(header(serve_asset("/app/assets/htmx.min.js"), "Content-Type"), "text/javascript");
}

TEST(ServeAsset, NotFoundAnswersPlainText404)
{
    // Each URI leaves a name that get cannot find. "/app/assets//app/assets/" and
    // "/app/assets/?styles.css" leave an empty name, and "app/assets/styles.css" without the extra
    // slash is not stripped.
    for (std::string_view uri : {"/app/assets/STYLES.CSS", "/app/assets/app/assets/styles.css",
                                 "/app/assets//app/assets/", "/app/assets/nothing.css",
                                 "/app/assets/open-sans/Bold/OpenSans-Bold.woff2", "/app/assets/styles%2Ecss",
                                 "/app/assets/styles.css/", "/app/assets/?styles.css"}) {
        WebResponse r = serve_asset(uri);
        EXPECT_EQ(r.status, 404u) << uri;
        // content() is expected to give the 404 text whether it is held in body or static_body.
        EXPECT_EQ(r.content(), "404 Not Found") << uri;
        ASSERT_EQ(r.headers.size(), 1u) << uri;
        EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << uri;
    }
}
