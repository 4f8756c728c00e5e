/*
 * Checks the head text that AnswerHeads::write builds: the status line, the given fields,
 * Content-Length, a Date, and a Connection field only where keep_alive differs from the HTTP
 * version's default. It also checks that every stored asset answer gives the same head as a copy
 * whose body has to be formatted afresh.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "web/answer_head.hpp"
#include "web/assets.hpp"

namespace {

// The date changes from second to second; its form is checked once.
std::string without_date(const std::string& head)
{
    // Matches only a Date field in the fixed GMT form. A date of any other form stays unreplaced
    // and fails the comparison.
    static const std::regex date(
        "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
    return std::regex_replace(head, date, "Date: *\r\n");
}

} // namespace

TEST(AnswerHeads, StatusLineFieldsLengthDateAndConnectionAsTheVersionNeeds)
{
    const AnswerHeads heads;
    const WebResponse page{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>x</p>", {}};
    struct Case {
        unsigned version;
        bool keep_alive;
        std::string connection;
    };
    // HTTP/1.1 keeps connections alive by default and 1.0 closes them, so only the choice that
    // differs from the default is spelled out.
    const Case cases[] = {
        {11, true, ""},
        {11, false, "Connection: close\r\n"},
        {10, true, "Connection: keep-alive\r\n"},
        {10, false, ""},
    };
    // The buffer starts non-empty to show that write replaces its contents rather than appending
    // to them.
    std::string head = "left from the answer before";
    for (const Case& c : cases) {
        heads.write(head, page, c.version, c.keep_alive);
        EXPECT_EQ(without_date(head), (c.version == 10 ? "HTTP/1.0" : "HTTP/1.1") +
                                          std::string(" 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                                      "Content-Length: 8\r\nDate: *\r\n") +
                                          c.connection + "\r\n");
    }
    // A 405 with no body still gets Content-Length: 0, and its reason phrase comes from the status
    // code.
    heads.write(head, WebResponse{405, {{"Allow", "GET,HEAD"}}, {}, {}}, 11, true);
    EXPECT_EQ(without_date(head),
              "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD\r\nContent-Length: 0\r\nDate: *\r\n\r\n");
}

TEST(AnswerHeads, AnAssetsStoredFieldsAreThoseFormattedAfresh)
{
    const AnswerHeads heads;
    for (const AssetEntry& row : Assets::rows()) {
        const WebResponse served = serve_asset(std::string(ASSET_ROUTE_PREFIX) + std::string(row.name));
        // The copy moves the static body into body, so its head is built from scratch. The two
        // heads must match byte for byte, apart from the date.
        WebResponse copy = served;
        copy.body = std::string(served.static_body);
        copy.static_body = {};
        std::string stored, fresh;
        heads.write(stored, served, 11, true);
        heads.write(fresh, copy, 11, true);
        EXPECT_EQ(without_date(stored), without_date(fresh)) << row.name;
    }
}
