#include "web/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "tcp_socket.hpp"
#include "web/answer_head.hpp"
#include "web/assets.hpp"
#include "web/connection_table.hpp"
#include "web/deadline.hpp"
#include "web/request_reader.hpp"
#include "web/request_target.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint64_t BODY_LIMIT = 2097152;
// Waiting for a request, from a request's first byte to its last, and for the answer to be taken.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(30);
constexpr auto ANSWER_TIMEOUT = std::chrono::seconds(60);
// What a closing connection still reads and drops of a request it did not read.
constexpr auto LINGER_TIME = std::chrono::seconds(5);
constexpr std::size_t LINGER_BYTES = 2 * BODY_LIMIT;
constexpr std::size_t MAX_CONNECTIONS = 64;
constexpr std::size_t PEER_SHARE = 16; // of them for one client address
constexpr int BACKLOG = 1024;
constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";
constexpr std::string_view BODY_FAILURE = "Failed to buffer the request body: ";
constexpr std::string_view FORM_FAILURE = "Failed to deserialize form body: ";
constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

enum class Route { status, system, settings, asset };

struct Server {
    explicit Server(WebRoutes r) : routes(std::move(r)) {}
    const WebRoutes routes;
    const AnswerHeads heads;
    ConnectionTable connections{MAX_CONNECTIONS, PEER_SHARE};
};

// One client connection; whatever touches its socket runs on the socket's strand.
struct Connection {
    Connection(std::shared_ptr<Server> s, tcp::socket sock)
        : server(std::move(s)), socket(std::move(sock)), deadline(socket.get_executor(), [this] { close(); })
    {
    }

    void close()
    {
        beast::error_code ec;
        socket.close(ec);
    }

    std::shared_ptr<Server> server; // outlives `place`, which points into its table
    tcp::socket socket;
    // Absolute across operations; closing the socket when it passes ends the operation waiting.
    Deadline deadline;
    std::unique_ptr<ConnectionTable::Place> place;
};

// The server's answer to one request, and whether the connection ends after it.
struct Answer {
    WebResponse response;
    bool close = false;
};

std::optional<Route> match_route(std::string_view path)
{
    if (path == "/app/")
        return Route::status;
    if (path == "/app/system")
        return Route::system;
    if (path == "/app/settings")
        return Route::settings;
    if (path.size() > ASSET_ROUTE_PREFIX.size() && path.starts_with(ASSET_ROUTE_PREFIX))
        return Route::asset;
    return std::nullopt;
}

WebResponse plain_text(unsigned status, std::string text)
{
    return {status, {{"Content-Type", std::string(PLAIN_TEXT)}}, std::move(text), {}};
}

WebResponse get_route(const WebRoutes& routes, Route route, std::string_view target)
{
    switch (route) {
    case Route::status:
        return routes.status_page();
    case Route::system:
        return routes.system_page();
    case Route::settings:
        return routes.settings_page();
    case Route::asset:
        break;
    }
    return serve_asset(target);
}

// Clients such as curl hold a body back until the server asks for it.
bool expects_continue(const RequestParser& parser)
{
    const auto& request = parser.get();
    return request.version() == 11 && !parser.is_done() && beast::iequals(request[http::field::expect], "100-continue");
}

std::vector<std::string_view> origins_of(const RequestParser& parser)
{
    std::vector<std::string_view> origins;
    for (auto [field, end] = parser.get().equal_range(http::field::origin); field != end; ++field)
        origins.push_back(field->value());
    return origins;
}

// Whatever needs no body is checked before any of it is read, and a refusal comes at once, also
// to a client that waits to be asked for the body; the body goes into the form as it arrives.
asio::awaitable<WebResponse> post_settings(const WebRoutes& routes, tcp::socket& socket, beast::flat_buffer& buffer,
                                           RequestParser& parser, std::string_view host)
{
    std::string_view type = parser.get()[http::field::content_type];
    if (!type.starts_with("application/x-www-form-urlencoded"))
        co_return plain_text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
    if (auto length = parser.content_length(); length && *length > BODY_LIMIT)
        co_return plain_text(413, std::string(BODY_FAILURE) + "length limit exceeded");
    // Taken before the body: the parser adds trailer fields to the header's, and they must not stand for them.
    if (auto refusal = routes.refuse_settings(host, origins_of(parser)))
        co_return std::move(*refusal);

    if (expects_continue(parser))
        co_await asio::async_write(socket, asio::buffer(CONTINUE), use_tuple); // a failure shows in the read
    parser.body_limit(BODY_LIMIT); // for chunked bodies
    beast::error_code ec = co_await read_body(socket, buffer, parser);
    if (ec == http::error::body_limit)
        co_return plain_text(413, std::string(BODY_FAILURE) + "length limit exceeded");
    if (ec)
        co_return plain_text(ec == ReadError::trailer_section_too_large ? 431 : 400,
                             std::string(BODY_FAILURE) + ec.message());

    Result<SettingsForm> form = parser.get().body().finish();
    if (!form)
        co_return plain_text(422, std::string(FORM_FAILURE) + form.error().message());
    co_return routes.save_settings(std::move(form).value());
}

asio::awaitable<WebResponse> dispatch(const WebRoutes& routes, tcp::socket& socket, beast::flat_buffer& buffer,
                                      RequestParser& parser, const RequestTarget& request_target)
{
    std::string_view target = request_target.path_and_query;
    auto route = match_route(target.substr(0, target.find('?')));
    if (!route)
        co_return WebResponse{404, {}, {}, {}};

    http::verb method = parser.get().method();
    if (method == http::verb::get || method == http::verb::head)
        co_return get_route(routes, *route, target);
    if (method == http::verb::post && route == Route::settings)
        co_return co_await post_settings(routes, socket, buffer, parser,
                                         request_target.authority.value_or(parser.get()[http::field::host]));
    co_return WebResponse{405, {{"Allow", route == Route::settings ? "GET,HEAD,POST" : "GET,HEAD"}}, {}, {}};
}

// The parser refuses every version but 1.0 and 1.1 alike, leaving the request line unread in
// the buffer (the reader serves a later 1.x as 1.1); a well-formed other version is answered
// 505, as common servers do.
bool names_other_version(const beast::flat_buffer& buffer)
{
    std::string_view line = unread(buffer).substr(0, unread(buffer).find("\r\n"));
    if (line.size() < 9)
        return false;
    std::string_view version = line.substr(line.size() - 9);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.starts_with(" HTTP/") && digit(version[6]) && version[7] == '.' && digit(version[8]);
}

// Over the header limit with the request line still unparsed and unended.
bool request_line_too_long(const beast::flat_buffer& buffer, const RequestParser& parser)
{
    return parser.get().target().empty() && unread(buffer).find('\n') == std::string_view::npos;
}

// The answer to a header that cannot be read; none when the client has gone or ran out of
// time, as nobody would read it.
std::optional<Answer> header_refusal(beast::error_code ec, const beast::flat_buffer& buffer,
                                     const RequestParser& parser)
{
    static const auto& parse_errors = http::make_error_code(http::error::need_more).category();
    if (ec.category() != parse_errors || ec == http::error::end_of_stream || ec == http::error::partial_message)
        return std::nullopt;
    if (ec == http::error::bad_version && names_other_version(buffer))
        return Answer{plain_text(505, "HTTP version not supported"), true};
    if (ec == http::error::header_limit && request_line_too_long(buffer, parser))
        return Answer{plain_text(414, "Request target too long"), true};
    if (ec == http::error::header_limit)
        return Answer{plain_text(431, "Request header fields too large"), true};
    return Answer{plain_text(400, "Bad request: " + ec.message()), true};
}

// Whether chunked is the one coding the request names, in all its Transfer-Encoding fields.
bool chunked_alone(const RequestParser& parser)
{
    std::size_t codings = 0;
    for (auto [field, end] = parser.get().equal_range(http::field::transfer_encoding); field != end; ++field)
        for (std::string_view coding : http::token_list(field->value()))
            if (++codings > 1 || !beast::iequals(coding, "chunked"))
                return false;
    return codings == 1;
}

// The parser itself refuses two different lengths and a length beside chunked coding. A
// request whose coding does not end in chunked has a body of unknown length, which a proxy in
// front may frame otherwise: its bytes must not be taken for a next request. No other coding
// is implemented, so a body coded before its chunking cannot be read.
std::optional<Answer> framing_refusal(const RequestParser& parser)
{
    if (parser.get().count(http::field::transfer_encoding) == 0)
        return std::nullopt;
    if (!parser.chunked())
        return Answer{plain_text(400, "Bad request: Transfer-Encoding must end in chunked"), true};
    if (!chunked_alone(parser))
        return Answer{plain_text(501, "Transfer codings other than chunked are not implemented"), true};
    return std::nullopt;
}

// One Host field, required from HTTP/1.1 on, and a valid one; an absolute-form target must name
// a valid host too, as it stands for the field.
std::optional<Answer> host_refusal(const RequestParser& parser, const std::optional<RequestTarget>& target)
{
    const auto& request = parser.get();
    std::size_t hosts = request.count(http::field::host);
    std::string_view reason;
    if (hosts == 0 && request.version() >= 11)
        reason = "no Host field";
    else if (hosts > 1)
        reason = "more than one Host field";
    else if (hosts == 1 && !valid_host(request[http::field::host]))
        reason = "bad Host field";
    else if (!target)
        reason = "bad target";
    if (reason.empty())
        return std::nullopt;
    return Answer{plain_text(400, "Bad request: " + std::string(reason)), true};
}

// Reads a request and answers it; none when the connection is to end unanswered.
asio::awaitable<std::optional<Answer>> answer_request(const WebRoutes& routes, tcp::socket& socket,
                                                      beast::flat_buffer& buffer, RequestParser& parser)
{
    if (beast::error_code ec = co_await read_header(socket, buffer, parser))
        co_return header_refusal(ec, buffer, parser);
    if (auto refusal = framing_refusal(parser))
        co_return refusal;
    auto target = read_target(parser.get().target());
    if (auto refusal = host_refusal(parser, target))
        co_return refusal;
    WebResponse response = co_await dispatch(routes, socket, buffer, parser, *target);
    co_return Answer{std::move(response)};
}

void report_fault(std::exception_ptr fault)
{
    if (!fault)
        return;
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "unknown fault\n");
    }
}

// What the socket takes at once is written at once, and only the rest waits for room: the
// library's write queues its completion even when the socket took everything.
asio::awaitable<beast::error_code> write_answer(tcp::socket& socket, const std::array<asio::const_buffer, 2>& buffers)
{
    beast::error_code ec;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
    rest.consume(socket.write_some(buffers, ec));
    if (ec && ec != asio::error::would_block)
        co_return ec;
    if (beast::buffer_bytes(rest) == 0)
        co_return beast::error_code();
    auto [write_error, n] = co_await asio::async_write(socket, rest, use_tuple);
    co_return write_error;
}

// Drops the empty lines that may come before a request; true when its first byte is buffered.
bool request_begun(beast::flat_buffer& buffer)
{
    std::string_view bytes = unread(buffer);
    std::size_t empty = 0;
    while (bytes.substr(empty, 2) == "\r\n")
        empty += 2;
    buffer.consume(empty);
    return buffer.size() > 0 && unread(buffer) != "\r";
}

// Waits for the first byte of the next request, then gives the request its own deadline.
// False when the connection is to end: the client closed it or went quiet, or it was evicted.
// Empty lines keep the connection idle and do not move its idle limit.
asio::awaitable<bool> next_request(Connection& c, beast::flat_buffer& buffer)
{
    if (!request_begun(buffer)) { // else a pipelined request has begun already
        c.deadline.expires_after(IDLE_TIMEOUT);
        do {
            auto [ec, n] = co_await c.socket.async_read_some(buffer.prepare(READ_SIZE), use_tuple);
            if (ec)
                co_return false;
            buffer.commit(n);
        } while (!request_begun(buffer));
    }
    c.deadline.expires_after(REQUEST_TIMEOUT);
    co_return c.place->begin_request();
}

// Closing with unread bytes makes the system send a reset, which can destroy the answer before
// the client has read it, as with a client that sends its whole body before it reads. So the
// write side is shut first, and what still comes is read and dropped, within bounds.
asio::awaitable<void> linger(Connection& c, beast::flat_buffer& buffer)
{
    beast::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    c.deadline.expires_after(LINGER_TIME);
    buffer.clear();
    for (std::size_t dropped = 0; !ec && dropped < LINGER_BYTES;) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await c.socket.async_read_some(buffer.prepare(READ_SIZE), use_tuple);
        dropped += n;
    }
}

// One connection: requests one after another while the client keeps it alive.
asio::awaitable<void> session(std::shared_ptr<Connection> c)
{
    struct Closer {
        Connection& c;
        ~Closer()
        {
            c.deadline.cancel();
            c.close();
        }
    } closer{*c};
    beast::flat_buffer buffer;
    std::string head;
    for (;;) {
        if (!co_await next_request(*c, buffer))
            co_return;
        RequestParser parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none); // the settings post sets its own, after the content type

        std::optional<Answer> answer;
        try {
            answer = co_await answer_request(c->server->routes, c->socket, buffer, parser);
        } catch (...) {
            // A handler's fatal fault: reported, and the connection closes unanswered.
            report_fault(std::current_exception());
            co_return;
        }
        if (!answer)
            co_return;
        // A body left unread would be taken for the next request.
        bool keep_alive = !answer->close && parser.get().keep_alive() && parser.is_done();
        const WebResponse& response = answer->response;
        c->server->heads.write(head, response, parser.get().version(), keep_alive);
        std::string_view body = parser.get().method() == http::verb::head ? std::string_view() : response.content();
        // Header and body go out as one buffer sequence; the body is not copied.
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
        c->deadline.expires_after(ANSWER_TIMEOUT);
        beast::error_code ec = co_await write_answer(c->socket, buffers);
        if (ec)
            co_return;
        if (!keep_alive) {
            co_await linger(*c, buffer);
            co_return;
        }
        c->place->end_request();
        if (buffer.size() == 0 && buffer.capacity() > READ_SIZE)
            buffer.shrink_to_fit(); // what a long header made it grow to goes back
    }
}

// The address a client is counted by, an IPv4 client of an IPv6 listener as its IPv4 address;
// none when it has gone already.
std::optional<std::string> peer_of(const tcp::socket& socket)
{
    beast::error_code ec;
    asio::ip::address address = socket.remote_endpoint(ec).address();
    if (ec)
        return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// Evicting a connection closes its socket on its own strand; its session then ends.
std::function<void()> evict(const std::shared_ptr<Connection>& connection)
{
    return [weak = std::weak_ptr(connection)] {
        if (auto c = weak.lock())
            asio::post(c->socket.get_executor(), [c] { c->close(); });
    };
}

tcp::endpoint parse_endpoint(const std::string& address)
{
    auto colon = address.rfind(':');
    if (colon != std::string::npos) {
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(address.substr(0, colon), ec);
        std::string port = address.substr(colon + 1);
        char* end = nullptr;
        unsigned long number = std::strtoul(port.c_str(), &end, 10);
        if (!ec && !port.empty() && *end == '\0' && port[0] != '-' && port[0] != '+' && number <= 65535)
            return {ip, static_cast<std::uint16_t>(number)};
    }
    throw std::runtime_error("web server address " + address + " is not a socket address");
}

void open_listener(tcp::acceptor& acceptor, const std::string& address)
{
    tcp::endpoint endpoint = parse_endpoint(address);
    boost::system::error_code ec = io::open_tcp(acceptor, endpoint.protocol());
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(BACKLOG, ec);
    if (ec)
        throw std::runtime_error("web server cannot listen on " + address + ": " + Error::os(ec.value()).message());
}

} // namespace

asio::awaitable<void> web_server(WebRoutes routes, std::string address,
                                 std::function<void(std::uint16_t port)> on_listening)
{
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    open_listener(acceptor, address);
    if (on_listening)
        on_listening(acceptor.local_endpoint().port());

    auto server = std::make_shared<Server>(std::move(routes));
    asio::steady_timer pause(executor);
    for (;;) {
        auto [ec, socket] = co_await io::accept_tcp(acceptor, asio::make_strand(executor));
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors, most likely: wait a little rather than spin.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        socket.non_blocking(true, ec); // the answer's first write must not wait
        std::optional<std::string> peer = peer_of(socket);
        if (!peer)
            continue;
        auto connection = std::make_shared<Connection>(server, std::move(socket));
        connection->place = server->connections.admit(*peer, evict(connection));
        if (!connection->place)
            continue; // no place it may take: closed at once
        auto strand = connection->socket.get_executor();
        asio::co_spawn(strand, session(std::move(connection)), report_fault);
    }
}
