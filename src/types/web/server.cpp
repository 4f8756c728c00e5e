#include "web/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "error.hpp"
#include "web/assets.hpp"
#include "web/form_body.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint64_t BODY_LIMIT = 2097152;
constexpr auto READ_TIMEOUT = std::chrono::seconds(30);
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
constexpr int MAX_CONNECTIONS = 64;
constexpr int BACKLOG = 1024;
constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";
constexpr std::string_view BODY_FAILURE = "Failed to buffer the request body: ";
constexpr std::string_view FORM_FAILURE = "Failed to deserialize form body: ";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::string_body>;

enum class Route { status, system, settings, asset };

struct Server {
    explicit Server(WebRoutes r) : routes(std::move(r)) {}
    const WebRoutes routes;
    std::atomic<int> connections{0};
};

// One client connection. Its session and its watchdog run on one strand, so
// they may both touch the socket.
struct Connection {
    Connection(std::shared_ptr<Server> s, tcp::socket sock)
        : server(std::move(s)), socket(std::move(sock)), timer(socket.get_executor())
    {
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { --server->connections; } // frees the place, also after a fault

    void expires_after(std::chrono::steady_clock::duration d) { deadline = std::chrono::steady_clock::now() + d; }
    void close()
    {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
        timer.cancel();
    }

    std::shared_ptr<Server> server;
    tcp::socket socket;
    // One timer per connection, not one per operation: the deadline only moves
    // forward, and the watchdog re-arms only when it wakes before it.
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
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

// The server decodes the form; the handler reads it.
asio::awaitable<WebResponse> post_settings(const WebRoutes& routes, tcp::socket& socket,
                                           beast::flat_buffer& buffer, Parser& parser)
{
    std::string_view type = parser.get()[http::field::content_type];
    if (!type.starts_with("application/x-www-form-urlencoded"))
        co_return plain_text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
    if (auto length = parser.content_length(); length && *length > BODY_LIMIT)
        co_return plain_text(413, std::string(BODY_FAILURE) + "length limit exceeded");

    parser.body_limit(BODY_LIMIT); // for chunked bodies
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (ec == http::error::body_limit)
        co_return plain_text(413, std::string(BODY_FAILURE) + "length limit exceeded");
    if (ec)
        co_return plain_text(400, std::string(BODY_FAILURE) + ec.message());

    const auto& request = parser.get();
    std::optional<std::string_view> origin;
    if (auto field = request.find(http::field::origin); field != request.end())
        origin = field->value();
    auto answer = routes.save_settings(decode_form_body(request.body()), origin, request[http::field::host]);
    if (auto* message = std::get_if<std::string>(&answer))
        co_return plain_text(422, std::string(FORM_FAILURE) + *message);
    co_return std::get<WebResponse>(std::move(answer));
}

asio::awaitable<WebResponse> answer(const WebRoutes& routes, tcp::socket& socket, beast::flat_buffer& buffer,
                                    Parser& parser)
{
    std::string_view target = parser.get().target();
    auto route = match_route(target.substr(0, target.find('?')));
    if (!route)
        co_return WebResponse{404, {}, {}, {}};

    http::verb method = parser.get().method();
    if (method == http::verb::get || method == http::verb::head)
        co_return get_route(routes, *route, target);
    if (method == http::verb::post && route == Route::settings)
        co_return co_await post_settings(routes, socket, buffer, parser);
    co_return WebResponse{405, {{"Allow", route == Route::settings ? "GET,HEAD,POST" : "GET,HEAD"}}, {}, {}};
}

// IMF-fixdate, made once a second per thread; the caller copies it at once.
std::string_view http_date()
{
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t second = -1;
    thread_local char text[32];
    std::time_t now = std::time(nullptr);
    if (now != second) {
        std::tm t{};
        gmtime_r(&now, &t);
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[t.tm_wday], t.tm_mday,
                      MONTHS[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
        second = now;
    }
    return text;
}

std::string response_head(const Parser::value_type& request, const WebResponse& web, bool keep_alive)
{
    auto status = static_cast<http::status>(web.status);
    std::string head = request.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(web.status);
    head += ' ';
    head += http::obsolete_reason(status);
    head += "\r\n";
    for (const auto& [name, value] : web.headers)
        head += name + ": " + value + "\r\n";
    // Kept for HEAD: the length of the GET body.
    head += "Content-Length: " + std::to_string(web.content().size()) + "\r\n";
    head += "Date: ";
    head += http_date();
    head += "\r\n";
    if (request.version() == 10 && keep_alive)
        head += "Connection: keep-alive\r\n";
    else if (request.version() != 10 && !keep_alive)
        head += "Connection: close\r\n";
    head += "\r\n";
    return head;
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

// Reads up to the end of the next request's header: 60 s for its first byte,
// then 30 s for the whole request. False when the connection is to end.
asio::awaitable<bool> read_header(Connection& c, beast::flat_buffer& buffer, Parser& parser)
{
    bool started = buffer.size() > 0;
    c.expires_after(started ? READ_TIMEOUT : IDLE_TIMEOUT);
    for (;;) {
        if (buffer.size() > 0) {
            beast::error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (!ec && parser.is_header_done())
                co_return true;
            if (ec && ec != http::error::need_more)
                co_return false;
        }
        auto [ec, n] = co_await c.socket.async_read_some(buffer.prepare(4096), use_tuple);
        if (ec)
            co_return false;
        buffer.commit(n);
        if (!started)
            c.expires_after(READ_TIMEOUT);
        started = true;
    }
}

// Closes the connection once its deadline has passed.
asio::awaitable<void> watchdog(std::shared_ptr<Connection> c)
{
    while (c->socket.is_open()) {
        c->timer.expires_at(c->deadline);
        co_await c->timer.async_wait(use_tuple);
        if (c->socket.is_open() && std::chrono::steady_clock::now() >= c->deadline)
            c->close();
    }
}

// One connection: requests one after another while the client keeps it alive.
asio::awaitable<void> session(std::shared_ptr<Connection> c)
{
    struct Closer {
        Connection& c;
        ~Closer() { c.close(); }
    } closer{*c};
    beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        parser.body_limit(boost::none); // the settings post sets its own, after the content type
        if (!co_await read_header(*c, buffer, parser))
            co_return;

        WebResponse response;
        try {
            response = co_await answer(c->server->routes, c->socket, buffer, parser);
        } catch (...) {
            // A handler's fatal fault: reported, and the connection closes unanswered.
            report_fault(std::current_exception());
            co_return;
        }
        // A body left unread would be taken for the next request.
        bool keep_alive = parser.get().keep_alive() && parser.is_done();
        std::string head = response_head(parser.get(), response, keep_alive);
        std::string_view body = parser.get().method() == http::verb::head ? std::string_view() : response.content();
        // Header and body go out as one buffer sequence; the body is not copied.
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
        c->expires_after(IDLE_TIMEOUT); // also the time a slow reader gets for the answer
        auto [ec, n] = co_await asio::async_write(c->socket, buffers, use_tuple);
        if (ec || !keep_alive)
            co_return;
    }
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
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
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
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors, most likely: wait a little rather than spin.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (server->connections.load() >= MAX_CONNECTIONS)
            continue; // closed at once, the socket going out of scope
        ++server->connections;
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(server, std::move(socket));
        connection->expires_after(IDLE_TIMEOUT);
        auto strand = connection->socket.get_executor();
        asio::co_spawn(strand, session(connection), report_fault);
        asio::co_spawn(strand, watchdog(connection), asio::detached);
    }
}
