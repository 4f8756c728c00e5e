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
        if (buffer.size() >= CHUNK_FRAMING_LIMIT)
            co_return framing_overrun(buffer);
        std::size_t room = CHUNK_FRAMING_LIMIT - buffer.size();
        if ((ec = co_await read_more(socket, buffer, parser, std::min(READ_SIZE, room))))
            co_return ec;
    }
}
