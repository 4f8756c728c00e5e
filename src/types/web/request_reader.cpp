#include "web/request_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class ReadCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "request read"; }
    std::string message(int e) const override
    {
        switch (static_cast<ReadError>(e)) {
        case ReadError::chunk_header_too_long:
            return "chunk header too long";
        case ReadError::trailer_section_too_large:
            return "trailer section too large";
        case ReadError::bare_line_feed:
            return "bare LF in chunk framing";
        }
        return "request read error";
    }
};

bool header_done(const RequestParser& parser) { return parser.is_header_done(); }
bool message_done(const RequestParser& parser) { return parser.is_done(); }

// Hands the parser what is buffered until it is done or wants more; adds what it took to `taken`.
beast::error_code parse(beast::flat_buffer& buffer, RequestParser& parser, bool (*done)(const RequestParser&),
                        std::size_t& taken)
{
    beast::error_code ec;
    while (!ec && buffer.size() > 0 && !done(parser)) {
        std::size_t n = parser.put(buffer.data(), ec);
        buffer.consume(n);
        taken += n;
    }
    return ec == http::error::need_more ? beast::error_code() : ec;
}

asio::awaitable<beast::error_code> read_more(tcp::socket& socket, beast::flat_buffer& buffer,
                                             const RequestParser& parser, std::size_t limit)
{
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(limit), use_tuple);
    buffer.commit(n);
    if (ec == asio::error::eof)
        co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    co_return ec;
}

// While the header is unfinished, every byte buffered belongs to it.
bool header_over_limit(std::size_t taken, const beast::flat_buffer& buffer, const RequestParser& parser)
{
    return taken + (parser.is_header_done() ? 0 : buffer.size()) > HEADER_LIMIT;
}

// What the parser holds back past the bound: a chunk's line not yet ended, or else the last one's
// trailer section.
beast::error_code framing_overrun(const beast::flat_buffer& buffer)
{
    std::string_view rest = unread(buffer);
    if (rest.starts_with("\r\n"))
        rest.remove_prefix(2);
    return rest.find("\r\n") == std::string_view::npos ? ReadError::chunk_header_too_long
                                                        : ReadError::trailer_section_too_large;
}

// A later HTTP/1 minor version is understood as 1.1, the highest this server speaks. The parser
// takes none of the request line before it has it whole, so it can be mended in the buffer.
void serve_minor_version_as_1_1(beast::flat_buffer& buffer)
{
    const std::size_t end = unread(buffer).find("\r\n");
    if (end == std::string_view::npos || end < 9)
        return;
    const std::string_view version = unread(buffer).substr(end - 9, 9);
    if (version.starts_with(" HTTP/1.") && version[8] >= '2' && version[8] <= '9')
        static_cast<char*>(buffer.data().data())[end - 1] = '1';
}

// The parser waits for a CRLF that a line ended by LF alone may never be followed by.
bool bare_line_feed(std::string_view framing)
{
    for (std::size_t at = framing.find('\n'); at != std::string_view::npos; at = framing.find('\n', at + 1))
        if (at == 0 || framing[at - 1] != '\r')
            return true;
    return false;
}

} // namespace

std::string_view unread(const beast::flat_buffer& buffer)
{
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

boost::system::error_code make_error_code(ReadError e)
{
    static const ReadCategory category;
    return {static_cast<int>(e), category};
}

asio::awaitable<beast::error_code> read_header(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser)
{
    std::size_t taken = 0;
    for (;;) {
        if (taken == 0)
            serve_minor_version_as_1_1(buffer);
        beast::error_code ec = parse(buffer, parser, header_done, taken);
        if (!ec && header_over_limit(taken, buffer, parser))
            ec = http::error::header_limit;
        if (ec || parser.is_header_done())
            co_return ec;
        if ((ec = co_await read_more(socket, buffer, parser, READ_SIZE)))
            co_return ec;
    }
}

// Between parses only framing stays buffered, as the parser takes body bytes as they come; each
// read is cut to the bound, so whether a line fits does not depend on how the client's bytes arrive.
asio::awaitable<beast::error_code> read_body(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser)
{
    std::size_t taken = 0;
    for (;;) {
        beast::error_code ec = parse(buffer, parser, message_done, taken);
        if (ec || parser.is_done())
            co_return ec;
        if (bare_line_feed(unread(buffer)))
            co_return ReadError::bare_line_feed;
        if (buffer.size() >= CHUNK_FRAMING_LIMIT)
            co_return framing_overrun(buffer);
        std::size_t room = CHUNK_FRAMING_LIMIT - buffer.size();
        if ((ec = co_await read_more(socket, buffer, parser, std::min(READ_SIZE, room))))
            co_return ec;
    }
}
