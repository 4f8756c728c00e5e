/*
 * Assembles HTTP/1.x answer headers into a reused string. The constructor formats once, for each
 * asset, its handler fields and Content-Length, sorted by the address of the static body; write
 * finds an answer by that address and reuses the stored text when status, headers and body length
 * still match, and formats them anew otherwise. The Date text is cached per thread and remade when
 * the second changes; Connection is added only where it differs from the version's default.
 */
#include "web/answer_head.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <ostream> // for Beast's string_view
#include <string_view>

#include "web/assets.hpp"

namespace {

// IMF-fixdate, made once a second per thread.
std::string_view http_date()
{
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Thread-local, so no lock is needed; -1 forces formatting on the first call.
    thread_local std::time_t second = -1;
    thread_local char text[32];
    thread_local int length = 0;
    std::time_t now = std::time(nullptr);
    if (now != second) {
        std::tm t{};
        gmtime_r(&now, &t);
        // A four-digit year gives 29 characters, which fit in 32.
        length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[t.tm_wday], t.tm_mday,
                               MONTHS[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
        second = now;
    }
    return {text, static_cast<std::size_t>(length)};
}

void append_number(std::string& out, std::size_t number)
{
    // 24 characters hold the 20 decimal digits of any 64-bit size, so to_chars has room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

// Kept for HEAD: the length is that of the GET body.
void append_fields(std::string& out, const WebResponse& answer)
{
    for (const auto& [name, value] : answer.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // Taken from content(), so a HEAD answer carries the GET body's length.
    out += "Content-Length: ";
    append_number(out, answer.content().size());
    out += "\r\n";
}

bool same_fields(const WebResponse& a, const WebResponse& b)
{
    // The body bytes are not compared: the address lookup already ties the entry to the body.
    return a.status == b.status && a.headers == b.headers && a.content().size() == b.content().size();
}

} // namespace

AnswerHeads::AnswerHeads()
{
    for (const AssetEntry& row : Assets::rows()) {
        WebResponse answer = serve_asset(std::string(ASSET_ROUTE_PREFIX) + std::string(row.name));
        std::string fields;
        append_fields(fields, answer);
        assets_.push_back({std::move(answer), std::move(fields)});
    }
    // Sorting by body address lets formatted_fields use lower_bound.
    std::ranges::sort(assets_, {}, [](const Formatted& f) { return f.answer.static_body.data(); });
}

// The stored fields of an asset's answer; none for any other answer.
const std::string* AnswerHeads::formatted_fields(const WebResponse& answer) const
{
    const char* body = answer.static_body.data();
    // An answer without a static body never matches a stored asset.
    if (!body) return nullptr;
    auto it =
        std::ranges::lower_bound(assets_, body, {}, [](const Formatted& f) { return f.answer.static_body.data(); });
    // The same address alone is not enough: status or fields may have changed since construction.
    if (it == assets_.end() || it->answer.static_body.data() != body || !same_fields(it->answer, answer))
        return nullptr;
    return &it->fields;
}

void AnswerHeads::write(std::string& head, const WebResponse& answer, unsigned version, bool keep_alive) const
{
    head.clear();
    // Any version other than 10 is answered as 1.1.
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    append_number(head, answer.status);
    head += ' ';
    // Beast's reason phrase, such as "Not Found" for 404.
    head += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(answer.status));
    head += "\r\n";
    if (const std::string* fields = formatted_fields(answer))
        head += *fields;
    else
        append_fields(head, answer);
    head += "Date: ";
    head += http_date();
    head += "\r\n";
    // HTTP/1.0 closes by default and 1.1 keeps alive, so the field appears only against the
    // default.
    if (version == 10 && keep_alive)
        head += "Connection: keep-alive\r\n";
    else if (version != 10 && !keep_alive)
        head += "Connection: close\r\n";
    // The empty line ends the header.
    head += "\r\n";
}
