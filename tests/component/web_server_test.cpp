// The web server on a loopback port, spoken to in raw HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/files.hpp"
#include "web/server.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

struct Reply {
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? "<none>" : it->second;
    }
};

// A blocking loopback client; every read gives up after a few seconds, so a
// server fault fails the test instead of hanging it.
class Client {
public:
    // From `source`, one of the loopback addresses.
    explicit Client(std::uint16_t port, const char* source = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // With these five-second limits a stalled server makes recv or send fail with EAGAIN
        // instead of blocking. fill then returns false, and read_reply throws.
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The client binds its source address with port 0 before connecting, so the server sees
        // the chosen loopback address. The same struct is then reused for the destination.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &addr.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("bind failed");
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    // Copying would close the same descriptor twice.
    Client(const Client&) = delete;
    ~Client() { ::close(fd_); }

    // False when the server closed before it took all of it.
    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // The send is repeated until every byte is out. MSG_NOSIGNAL turns a send to a closed
            // peer into an error return instead of SIGPIPE. A send that times out also ends the
            // loop with false.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // A half-close: the server sees the end of the request stream while this side can still read
    // its answer.
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

    // One response; `head` when it answers a HEAD request (no body follows).
    Reply read_reply(bool head = false)
    {
        // Bytes past one response stay in pending_, so pipelined answers are parsed one per call.
        Reply reply;
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                throw std::runtime_error("connection ended before a response header: '" + pending_ + "'");
        std::string head_text = pending_.substr(0, end);
        // The extra 4 drops the blank line that ends the header section.
        pending_.erase(0, end + 4);

        std::size_t line_end = head_text.find("\r\n");
        std::string status_line = head_text.substr(0, line_end);
        // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, giving 200. This assumes a
        // nine-character version prefix.
        reply.status = std::stoi(status_line.substr(9, 3));
        // The loop walks each line after the status line and splits it at its first colon. The
        // value starts two characters later, which assumes ": " as the separator.
        while (line_end != std::string::npos) {
            std::size_t start = line_end + 2;
            line_end = head_text.find("\r\n", start);
            std::string line = head_text.substr(start, line_end == std::string::npos ? line_end : line_end - start);
            std::size_t colon = line.find(':');
            reply.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
        }
        // A HEAD answer and any 1xx such as 100 Continue carry no body. Every other response is
        // read for exactly its Content-Length.
        bool bodiless = head || reply.status / 100 == 1;
        std::size_t length = bodiless ? 0 : std::stoul(reply.header("Content-Length"));
        while (pending_.size() < length)
            if (!fill())
                throw std::runtime_error("connection ended inside a response body");
        reply.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return reply;
    }

    // True when the server closes the connection without sending anything more.
    // The server has ended its side, with nothing unread before that.
    bool at_end()
    {
        char byte;
        // The peek neither consumes nor blocks. It returns 0 only on an orderly end with nothing
        // queued, -1 with EAGAIN while the connection is open and empty, and a positive count when
        // bytes wait.
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    // Drains everything the server still sends. The result is true only if nothing arrived and
    // reading stopped on an end or an error other than the receive timeout, so a server that
    // merely stays silent for five seconds counts as not closed.
    bool closed_silently()
    {
        while (fill()) {
        }
        return pending_.empty() && last_error_ != EAGAIN;
    }

private:
    // One recv of up to 64 KiB is appended to pending_. On an orderly end last_error_ becomes 0,
    // and on an error it becomes errno, read before any other call can change it.
    bool fill()
    {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            last_error_ = n == 0 ? 0 : errno;
            return false;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    // Received bytes that read_reply has not yet consumed.
    std::string pending_;
    // Set by the last failing fill; closed_silently tells the receive timeout apart by it.
    int last_error_ = 0;
};

WebResponse page(std::string text)
{
    // A 200 answer with an HTML content type and the given text as its body.
    return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(text), {}};
}

// The server on an io_context of two threads, with handlers that record what they get.
class WebServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The first three handlers answer the status, system and settings pages. The fourth sees
        // each post's Host and Origin fields: a response refuses the post, while nullopt lets it
        // go on. The fifth takes the parsed form.
        WebRoutes routes{
            [] { return page("status"); },
            [] { return page("system"); },
            [] { return page("settings"); },
            [this](std::string_view host, std::span<const std::string_view> origins) -> std::optional<WebResponse> {
                // Handlers run on the two io_context threads while the test thread reads forms_
                // and sources_, so every access holds mutex_.
                std::lock_guard lock(mutex_);
                sources_.emplace_back(std::vector<std::string>(origins.begin(), origins.end()), host);
                if (host == "refused")
                    return WebResponse{403, {}, "refused", {}};
                return std::nullopt;
            },
            [this](SettingsForm form) {
                {
                    std::lock_guard lock(mutex_);
                    // The form is recorded before any throw, so last_form also shows a form whose
                    // handler failed.
                    forms_.push_back(form);
                }
                // ThrowingHandlerClosesOnlyItsConnection posts btn=throw and expects this message
                // on stderr and only that connection closed.
                if (form.btn == "throw")
                    throw std::runtime_error("mutex failed");
                return WebResponse{200, {{"HX-Location", "/app/"}}, {}, {}};
            },
        };
        // Port 0 lets the system choose. get blocks until the listening callback reports the port,
        // and rethrows if listening failed.
        port_ = start(std::move(routes), "127.0.0.1:0").get();
    }

    void TearDown() override
    {
        // stop makes run return on both threads even though work_ still holds the context. The
        // joins finish before any member is destroyed.
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }

    // Starts a server; the future yields its port, or throws its listen failure.
    std::future<std::uint16_t> start(WebRoutes routes, std::string address)
    {
        // The promise is shared by the listening callback, which sets the port, and the completion
        // handler, which sets a fault. Either one may run last.
        auto listening = std::make_shared<std::promise<std::uint16_t>>();
        auto future = listening->get_future();
        asio::co_spawn(io_,
                       web_server(std::move(routes), std::move(address),
                                  [listening](std::uint16_t port) { listening->set_value(port); }),
                       [listening](std::exception_ptr fault) {
                           // A null exception_ptr means the server task ended normally; only a
                           // fault reaches the future.
                           if (fault)
                               listening->set_exception(fault);
                       });
        // The threads start once, on the first call; a later start, as in the listen-failure test,
        // runs on the same two threads.
        if (threads_.empty())
            for (int i = 0; i < 2; ++i)
                threads_.emplace_back([this] { io_.run(); });
        return future;
    }

    Reply request(const std::string& raw, bool head = false)
    {
        // Each call uses a fresh connection, which closes when the Client goes out of scope after
        // one reply.
        Client client(port_);
        client.send(raw);
        return client.read_reply(head);
    }

    SettingsForm last_form()
    {
        std::lock_guard lock(mutex_);
        // An empty default form when nothing was posted, so tests compare against SettingsForm{}
        // to show no form handler ran.
        return forms_.empty() ? SettingsForm{} : forms_.back();
    }

    // The Origin fields and the Host of the last post.
    std::pair<std::vector<std::string>, std::string> last_source()
    {
        std::lock_guard lock(mutex_);
        // The caller must have sent at least one post that reached the origin check, since back
        // needs a recorded entry.
        return sources_.back();
    }

    asio::io_context io_;
    // Keeps run from returning while no handler is queued, such as before the first connection
    // arrives.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<SettingsForm> forms_;
    std::vector<std::pair<std::vector<std::string>, std::string>> sources_;
};

std::string get(std::string_view method, std::string_view target)
{
    // A bodiless request: for example get("GET", "/app/") gives "GET /app/ HTTP/1.1\r\nHost:
    // x\r\n\r\n". Any method may be passed, so the same helper makes POST or PUT with no body.
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string post(std::string_view content_type, std::string_view body)
{
    std::string raw = "POST /app/settings HTTP/1.1\r\nHost: x\r\n";
    if (!content_type.empty())
        raw += "Content-Type: " + std::string(content_type) + "\r\n";
    return raw + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The header of a request to the settings path whose body is still to come.
std::string body_head(std::string_view method, std::string_view content_type, std::size_t length,
                      std::string_view more_fields = "")
{
    // more_fields goes between Host and Content-Type and must end in its own CRLF, as
    // EXPECT_CONTINUE does.
    return std::string(method) + " /app/settings HTTP/1.1\r\nHost: x\r\n" + std::string(more_fields) +
           "Content-Type: " + std::string(content_type) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

constexpr std::string_view FORM = "application/x-www-form-urlencoded";
// One chunk of the chunked coding: a hex size line, the data and a CRLF. chunk("btn=c") gives
// "5\r\nbtn=c\r\n". Callers append the final "0\r\n\r\n" themselves.
std::string chunk(std::string_view data)
{
    char size[20];
    // Twenty bytes hold up to sixteen hex digits, the CRLF and the terminating NUL.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// The fields a settings form must have.
constexpr std::string_view FIELDS = "btn=set&dst_adr_1=1&dst_port_1=2&dst_adr_2=3&dst_port_2=4";
// A field line to pass as more_fields, making the server answer 100 before the body is sent.
constexpr std::string_view EXPECT_CONTINUE = "Expect: 100-continue\r\n";

} // namespace

TEST_F(WebServerTest, RoutesAndTheServersOwnAnswers)
{
    struct Case {
        std::string raw;
        int status;
        std::string body;
        std::string allow = "<none>";
    };
    // A query never changes the route, but a trailing slash, upper case or a percent escape does
    // not match. An assets directory gets an empty 404, while a missing file gets "404 Not Found".
    // A 405 lists the allowed methods, adding POST for settings. Empty lines before a request line
    // are skipped.
    const Case cases[] = {
        {get("GET", "/app/"), 200, "status"},
        {get("GET", "/app/system"), 200, "system"},
        {get("GET", "/app/system?x=1"), 200, "system"},
        {get("GET", "/app/settings"), 200, "settings"},
        {get("GET", "/app/?a=b"), 200, "status"},
        {get("GET", "/"), 404, ""},
        {get("GET", "/app"), 404, ""},
        {get("GET", "/app/system/"), 404, ""},
        {get("GET", "/app/settings/"), 404, ""},
        {get("GET", "/APP/"), 404, ""},
        {get("GET", "/app/%73ystem"), 404, ""},
        {get("GET", "/app/assets/"), 404, ""},
        {get("GET", "/app/assets/?x"), 404, ""},
        {get("GET", "/app/assets/nothing.css"), 404, "404 Not Found"},
        {get("GET", "/app/assets/STYLES.CSS"), 404, "404 Not Found"},
        {get("GET", "/app/assets//app/assets/"), 404, "404 Not Found"},
        {get("POST", "/app/"), 405, "", "GET,HEAD"},
        {get("POST", "/app/system"), 405, "", "GET,HEAD"},
        {get("DELETE", "/app/assets/styles.css"), 405, "", "GET,HEAD"},
        {get("PUT", "/app/settings"), 405, "", "GET,HEAD,POST"},
        {get("OPTIONS", "/app/settings"), 405, "", "GET,HEAD,POST"},
        {get("POST", "/nothing"), 404, ""},
        // Absolute form: routed by its path and query alone.
        {get("GET", "http://192.168.1.5:4000/app/"), 200, "status"},
        {get("GET", "HTTP://panel/app/system?x=1"), 200, "system"},
        {get("GET", "https://panel/app/settings"), 200, "settings"},
        {get("GET", "http://panel/app/assets/nothing.css"), 404, "404 Not Found"},
        {get("POST", "http://panel/app/"), 405, "", "GET,HEAD"},
        {get("GET", "http://panel"), 404, ""},
        {get("GET", "http://panel?x=1"), 404, ""},
        {get("GET", "panel/app/"), 404, ""},
        {"\r\n\r\n" + get("GET", "/app/system"), 200, "system"},
    };
    for (const Case& c : cases) {
        // Each case is sent on its own connection.
        Reply r = request(c.raw);
        EXPECT_EQ(r.status, c.status) << c.raw;
        EXPECT_EQ(r.body, c.body) << c.raw;
        EXPECT_EQ(r.header("Allow"), c.allow) << c.raw;
    }
}

TEST_F(WebServerTest, AddsOnlyLengthAndDateToTheHandlersHeaders)
{
    Reply page = request(get("GET", "/app/"));
    std::vector<std::string> names;
    for (const auto& [name, value] : page.headers)
        names.push_back(name);
    // The handler set only Content-Type, so any other field apart from Content-Length and Date
    // would show up here.
    EXPECT_THAT(names, testing::UnorderedElementsAre("Content-Type", "Content-Length", "Date"));
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // The HTTP date format, such as "Sun, 06 Nov 1994 08:49:37 GMT".
    EXPECT_THAT(page.header("Date"), testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                           "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));

    Reply missing = request(get("GET", "/"));
    // No handler ran for "/", so only the server's own two fields remain.
    EXPECT_EQ(missing.headers.size(), 2u); // Content-Length 0 and Date
    EXPECT_EQ(missing.header("Content-Length"), "0");
}

TEST_F(WebServerTest, ServesAssetsAndHeadWithoutBody)
{
    // The served stylesheet must match the file in the source tree byte for byte.
    std::string css = read_file(VELK_SOURCE_DIR "/assets/styles.css");
    // A query, a doubled assets prefix and an absolute-form target all reach the same file.
    for (std::string target : {"/app/assets/styles.css", "/app/assets/styles.css?v=2",
                               "/app/assets//app/assets/styles.css", "http://panel/app/assets/styles.css"}) {
        Reply r = request(get("GET", target));
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.header("Content-Type"), "text/css") << target;
        // EXPECT_TRUE keeps a mismatch from printing the whole stylesheet.
        EXPECT_TRUE(r.body == css) << target;
    }
    EXPECT_EQ(request(get("GET", "/app/assets/open-sans/Regular/OpenSans-Regular.woff2")).header("Content-Type"),
              "font/woff2");
    EXPECT_EQ(request(get("GET", "/app/assets/htmx.min.js")).header("Content-Type"), "text/javascript");

    // The next answer on the same connection shows that no body bytes followed.
    Client client(port_);
    // Three pipelined requests in one send. If any bytes followed a HEAD answer, the next
    // read_reply would parse them as a header, and the final body check would fail.
    client.send(get("HEAD", "/app/assets/bootstrap.min.css") + get("HEAD", "/app/") + get("GET", "/app/system"));
    Reply css_head = client.read_reply(true);
    EXPECT_EQ(css_head.status, 200);
    EXPECT_EQ(css_head.header("Content-Type"), "text/css");
    // A HEAD answer still states the length a GET body would have.
    EXPECT_EQ(css_head.header("Content-Length"), "232803");
    Reply page_head = client.read_reply(true);
    // Six is the length of "status".
    EXPECT_EQ(page_head.header("Content-Length"), "6");
    EXPECT_EQ(client.read_reply().body, "system");
}

TEST_F(WebServerTest, KeepAliveServesRequestsOneAfterAnother)
{
    Client client(port_);
    client.send(get("GET", "/app/"));
    EXPECT_EQ(client.read_reply().body, "status");
    client.send(get("GET", "/app/settings"));
    EXPECT_EQ(client.read_reply().body, "settings");
    // Two requests in one send: the 404 does not end the connection, and the second request is
    // still answered.
    client.send(get("GET", "/nothing") + get("GET", "/app/system")); // pipelined
    EXPECT_EQ(client.read_reply().status, 404);
    EXPECT_EQ(client.read_reply().body, "system");
    client.send(get("GET", "/app/") + "\r\n\r\n"); // empty lines before the next request
    EXPECT_EQ(client.read_reply().body, "status");
    // The CR and the LF of an empty line arrive in separate reads and are still joined before the
    // next request.
    client.send("\r");
    client.send("\n" + get("GET", "/app/system"));
    EXPECT_EQ(client.read_reply().body, "system");

    Client old_client(port_);
    // HTTP/1.0 needs no Host field. After the one answer the server closes, since the request did
    // not ask to stay open.
    old_client.send("GET /app/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old_client.read_reply().body, "status");
    EXPECT_TRUE(old_client.closed_silently());
}

TEST_F(WebServerTest, PostReadsTheFormAsItArrives)
{
    // dst_port_1's "a+b%2Bc%26d%3D" decodes to "a b+c&d=". "%zz" is kept as written, "%C3%A9"
    // becomes its two bytes, and the keys that have no form field (note, empty, bare and the
    // escaped key) do not fail the post.
    Reply r = request(post(FORM, "btn=set&dst_adr_1=1.2.3.4&note=a+b%2Bc%26d%3D&enabled_1=1&empty=&bare&%C3%A9=%20&"
                                 "dst_port_1=a+b%2Bc%26d%3D&dst_adr_2=%zz&dst_port_2=%C3%A9"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("HX-Location"), "/app/");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(last_form(), (SettingsForm{"set", "1.2.3.4", "a b+c&d=", true, "%zz", "\xC3\xA9", false}));

    // A charset parameter after the media type is still accepted.
    EXPECT_EQ(request(post("application/x-www-form-urlencoded; charset=UTF-8", FIELDS)).status, 200);
    EXPECT_EQ(last_form().dst_port_2, "4");

    // Exactly at the limit is still read.
    std::string big = "btn=big&" + std::string(FIELDS.substr(8)) + "&x=";
    // Padding with x makes the body exactly 2097152 bytes; one more byte gets 413 in
    // PostRefusalsArePlainText.
    big += std::string(2097152 - big.size(), 'x');
    EXPECT_EQ(request(post(FORM, big)).status, 200);
    EXPECT_EQ(last_form().btn, "big");

    // Pieces cut inside a key, a value and an escape.
    Client chunked(port_);
    // The chunk boundaries cut "chunked", "dst_adr_1" and the escape "%2E", which spans two chunks
    // and two sends. The trailing "btx=" is an unknown key.
    chunked.send("POST /app/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n" + chunk("btn=c") + chunk("hunked&dst_a") + chunk("dr_1=1%2E2%2"));
    chunked.send(chunk("E3&dst_port_1=2&dst_adr_2=3&dst_port_2=4&btx=") + "0\r\n\r\n");
    EXPECT_EQ(chunked.read_reply().status, 200);
    EXPECT_EQ(last_form(), (SettingsForm{"chunked", "1.2.3", "2", false, "3", "4", false}));
}

TEST_F(WebServerTest, PostHandsOverOriginsAndHost)
{
    auto post_from = [](std::string_view start, std::string_view fields) {
        // A request with the given request line and extra header fields, carrying FIELDS as a form
        // body.
        return std::string(start) + "\r\n" + std::string(fields) + "Content-Type: " + std::string(FORM) +
               "\r\nContent-Length: " + std::to_string(FIELDS.size()) + "\r\n\r\n" + std::string(FIELDS);
    };
    const std::string settings = "POST /app/settings HTTP/1.1";
    // Trailer fields stand for no header field.
    const std::string trailers = "POST /app/settings HTTP/1.1\r\nHost: x\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 chunk(FIELDS) + "0\r\nOrigin: http://evil\r\nHost: evil\r\n\r\n";
    using Origins = std::vector<std::string>;
    // Origins are handed over in the order received, even with Host between them. With no Origin
    // the list is empty. An HTTP/1.0 request with no Host gives an empty host, and an empty Origin
    // value stays as an empty string.
    const struct {
        std::string raw;
        Origins origins;
        std::string host;
    } cases[] = {
        {post(FORM, FIELDS), {}, "x"},
        {post_from(settings, "Host: Panel:4000\r\nOrigin: http://panel:4000\r\n"), {"http://panel:4000"}, "Panel:4000"},
        {post_from(settings, "Origin: a\r\nHost: x\r\nOrigin: b\r\n"), {"a", "b"}, "x"},
        // The authority of an absolute-form target stands for Host.
        {post_from("POST http://192.168.1.5:4000/app/settings HTTP/1.1", "Host: attacker.example\r\n"), {},
         "192.168.1.5:4000"},
        {trailers, {}, "x"},
        {post_from("POST /app/settings HTTP/1.0", "Origin:\r\n"), {""}, ""},
    };
    for (const auto& c : cases) {
        // Every case passes the check, so each one appends to sources_ before its form is read.
        EXPECT_EQ(request(c.raw).status, 200) << c.raw;
        EXPECT_EQ(last_source(), std::pair(c.origins, c.host)) << c.raw;
    }
}

// A post refused by its header gets its answer without a byte of its body read or awaited.
TEST_F(WebServerTest, APostRefusedByItsHeaderIsAnsweredBeforeItsBody)
{
    // Content-Length promises 2 MiB but only FIELDS is sent. The 403 must come anyway, both with
    // and without Expect: 100-continue.
    for (std::string_view more : {"", "Expect: 100-continue\r\n"}) {
        Client client(port_);
        client.send("POST /app/settings HTTP/1.1\r\nHost: refused\r\n" + std::string(more) + "Content-Type: " +
                    std::string(FORM) + "\r\nContent-Length: 2097152\r\n\r\n" + std::string(FIELDS));
        Reply r = client.read_reply();
        EXPECT_EQ(r.status, 403) << more;
        EXPECT_EQ(r.body, "refused") << more;
        EXPECT_TRUE(client.closed_silently()) << more;
    }
    // The form handler never ran in either attempt.
    EXPECT_EQ(last_form(), SettingsForm{});
}

TEST_F(WebServerTest, PostRefusalsArePlainText)
{
    // One byte over the 2097152-byte limit.
    const std::string over_limit = "POST /app/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: 2097153\r\n\r\n";
    const std::string chunked_over_limit =
        "POST /app/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\n\r\n200001\r\n" + std::string(0x200001, 'a') + "\r\n0\r\n\r\n";
    const std::string bad_chunk = "POST /app/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\nzz\r\n";
    struct Case {
        std::string raw;
        int status;
        std::string body;
    };
    // The content type is judged exactly, case included, and before the length: a 3 MB multipart
    // body still gets 415 rather than 413. A form without btn gets 422.
    const Case cases[] = {
        {post("", "a=1"), 415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {post("text/plain", "a=1"), 415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {post("Application/x-www-form-urlencoded", "a=1"), 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {post("multipart/form-data", std::string(3000000, 'a')), 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {over_limit, 413, "Failed to buffer the request body: length limit exceeded"},
        {chunked_over_limit, 413, "Failed to buffer the request body: length limit exceeded"},
        {bad_chunk, 400, "Failed to buffer the request body: bad chunk"},
        {post(FORM, "refuse=1"), 422, "Failed to deserialize form body: missing field `btn`"},
    };
    for (const Case& c : cases) {
        Reply r = request(c.raw);
        EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 200);
        EXPECT_EQ(r.body, c.body) << c.raw.substr(0, 200);
        // Every refusal here answers in plain text.
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.raw.substr(0, 200);
    }

    // The body ends early: the answer still reaches a client that waits for it.
    Client cut(port_);
    // Content-Length says 10, but three bytes arrive and the send side closes. The server must
    // still write its 400.
    cut.send("POST /app/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 10\r\n\r\na=1");
    cut.shutdown_send();
    Reply r = cut.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr("Failed to buffer the request body: "));
}

TEST_F(WebServerTest, ThrowingHandlerClosesOnlyItsConnection)
{
    // Opened and served before the fault, and kept open across it.
    Client other(port_);
    other.send(get("GET", "/app/"));
    EXPECT_EQ(other.read_reply().status, 200);

    // Captures stderr so the handler's message can be checked exactly, with its newline.
    testing::internal::CaptureStderr();
    Client faulty(port_);
    faulty.send(post(FORM, "btn=throw&" + std::string(FIELDS.substr(8))));
    // The throwing post gets no response at all, only the close.
    EXPECT_TRUE(faulty.closed_silently());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mutex failed\n");

    // The other open connection and a new one are both still served.
    other.send(get("GET", "/app/system"));
    EXPECT_EQ(other.read_reply().body, "system");
    EXPECT_EQ(request(get("GET", "/app/settings")).body, "settings");
}

TEST_F(WebServerTest, AnEarlyRefusalLetsTheClientFinishSendingItsBody)
{
    // A client still sending when the server closes gets a reset, which can cost it the answer.
    const std::string body(2500000, 'a');
    struct Case {
        std::string head;
        int status;
    };
    // Each head is refused on its own fields alone: the body length, the content type or the
    // method.
    const Case cases[] = {
        {body_head("POST", FORM, body.size()), 413},
        {body_head("POST", "text/plain", body.size()), 415},
        {body_head("PUT", FORM, body.size()), 405},
    };
    for (const Case& c : cases) {
        Client client(port_);
        client.send(c.head);
        // The answer is read before any body byte is sent.
        EXPECT_EQ(client.read_reply().status, c.status) << c.head;
        // All 2.5 MB must be taken without a reset, so the server keeps reading and discarding
        // after its answer until the declared body ends, then closes.
        EXPECT_TRUE(client.send(body)) << c.head;
        EXPECT_TRUE(client.closed_silently()) << c.head;
    }

    // But not for ever.
    Client endless(port_);
    // A billion declared bytes: the server stops draining at some point, so this 32 MB send fails
    // and the connection ends.
    endless.send(body_head("POST", FORM, 1000000000));
    EXPECT_EQ(endless.read_reply().status, 413);
    EXPECT_FALSE(endless.send(std::string(32000000, 'a')));
    EXPECT_TRUE(endless.closed_silently());
}

TEST_F(WebServerTest, ExpectContinueIsAnsweredOnceTheChecksPass)
{
    Client accepted(port_);
    // The checks pass on the header, so 100 comes first, then the 200 after the body, and the
    // connection stays open for another request.
    accepted.send(body_head("POST", FORM, FIELDS.size(), EXPECT_CONTINUE));
    EXPECT_EQ(accepted.read_reply().status, 100);
    accepted.send(std::string(FIELDS));
    EXPECT_EQ(accepted.read_reply().status, 200);
    EXPECT_EQ(last_form().dst_port_2, "4");
    accepted.send(get("GET", "/app/system"));
    EXPECT_EQ(accepted.read_reply().body, "system");

    // Refused without asking for the body, which the client then never sends.
    struct Case {
        std::string raw;
        int status;
    };
    // Each refusal arrives in place of the 100. 2097153 is one over the body limit.
    const Case refusals[] = {
        {body_head("POST", "text/plain", 7, EXPECT_CONTINUE), 415},
        {body_head("POST", FORM, 2097153, EXPECT_CONTINUE), 413},
        {body_head("PUT", FORM, 7, EXPECT_CONTINUE), 405},
    };
    for (const Case& c : refusals) {
        Client client(port_);
        client.send(c.raw);
        EXPECT_EQ(client.read_reply().status, c.status) << c.raw;
        EXPECT_TRUE(client.closed_silently()) << c.raw;
    }
}

TEST_F(WebServerTest, HostileAndMalformedRequestsAreRefusedAndClosed)
{
    // A body the server must never take for a request of its own.
    const std::string smuggled = "GET /app/assets/nothing.css HTTP/1.1\r\nHost: x\r\n\r\n";
    auto form_post = [](std::string framing, std::string body) {
        // framing is the transfer header lines; the blank line follows, and then the body.
        return "POST /app/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
               framing + "\r\n" + body;
    };
    const std::string bad = "Bad request: ";
    const std::string not_chunked = bad + "Transfer-Encoding must end in chunked";
    const std::string too_large = "Request header fields too large";
    const std::string unbuffered = "Failed to buffer the request body: ";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    // The body was read to its end: what it holds is no settings form.
    const std::string not_implemented = "Transfer codings other than chunked are not implemented";
    const std::string read_whole = "Failed to deserialize form body: missing field `btn`";
    // Appends the five-byte "a:b\r\n" until at least `bytes` are reached. For 8200 that is 1640
    // lines, exactly 8200 bytes; for 262144 it is 52429 lines, 262145 bytes.
    auto small_fields = [](std::size_t bytes) {
        std::string fields;
        while (fields.size() < bytes)
            fields += "a:b\r\n";
        return fields;
    };
    // A status page request whose header section, from the request line to the empty line, is `size` bytes.
    auto header_of = [](std::size_t size) {
        // head is 32 bytes, and the final "\r\n\r\n" takes 4, so header_of(8192) holds 8156 a's.
        const std::string head = "GET /app/ HTTP/1.1\r\nHost: x\r\nX: ";
        return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
    };
    // A first chunk of one byte whose line, extension and line end included, is `size` bytes.
    auto chunk_of = [](std::size_t size) { return "1;" + std::string(size - 4, 'e') + "\r\na"; };
    // What follows the last chunk's data: its line end, the last chunk and a trailer, `size` bytes.
    auto trailer_of = [](std::size_t size) { return "\r\n0\r\nX: " + std::string(size - 12, 'a') + "\r\n\r\n"; };
    std::string long_extensions;
    // Eight chunks with 3000-byte lines, 24024 bytes with their data and line ends. Each line
    // stays under the limit, so the lines are limited one at a time, not summed.
    for (int i = 0; i < 8; ++i)
        long_extensions += chunk_of(3000) + "\r\n";
    struct Case {
        std::string raw;
        int status; // 0: the request ends early and the connection closes unanswered
        std::string body;
        bool second_answer = false; // a next request on the connection is served
    };
    // A request whose final coding is not chunked, or that has both framings, gets 400 and the
    // connection closes, so the GET carried in its body is never answered. Coding names match in
    // any case, and a repeated equal Content-Length is accepted. A 1.x version above 1.1 is served
    // like 1.1 and still needs Host, while 2.0 or 0.9 gets 505 even before any line end. A target
    // and the header fields are limited both alone and together.
    const Case cases[] = {
        {form_post("Transfer-Encoding: gzip\r\n", smuggled), 400, not_chunked},
        {form_post("Transfer-Encoding: identity\r\n", smuggled), 400, not_chunked},
        {form_post("Transfer-Encoding: chunked, gzip\r\n", smuggled), 400, not_chunked},
        {form_post("Transfer-Encoding: x-unknown\r\n", smuggled), 400, not_chunked},
        {form_post("Transfer-Encoding:\r\n", smuggled), 400, not_chunked},
        {form_post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", smuggled), 400, not_chunked},
        {form_post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", smuggled), 400, bad + "bad Transfer-Encoding"},
        {form_post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", smuggled), 400, bad + "bad Content-Length"},
        {form_post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", smuggled), 400,
         bad + "bad Transfer-Encoding"},
        // A coding before chunked, which no part of the server could undo.
        {form_post("Transfer-Encoding: gzip, chunked\r\n", "3\r\na=1\r\n0\r\n\r\n"), 501, not_implemented},
        {form_post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "3\r\na=1\r\n0\r\n\r\n"), 501,
         not_implemented},
        {form_post("Transfer-Encoding: CHUNKED\r\n", "3\r\na=1\r\n0\r\n\r\n"), 422, read_whole, true},
        {form_post("Content-Length: 3\r\nContent-Length: 4\r\n", smuggled), 400, bad + "multiple Content-Length"},
        {form_post("Content-Length: 3, 4\r\n", smuggled), 400, bad + "multiple Content-Length"},
        {form_post("Content-Length: -3\r\n", smuggled), 400, bad + "bad Content-Length"},
        {form_post("Content-Length: 3\r\nContent-Length: 3\r\n", "a=1"), 422, read_whole, true},
        {"GET\r\n\r\n", 400, bad + "bad method"},
        {"GET /app/\r\n\r\n", 400, bad + "bad target"},
        {"GET /app/ HTTP/1.1 x\r\n\r\n", 400, bad + "bad version"},
        {"GET /app/ HTTP/11\r\n\r\n", 400, bad + "bad version"},
        {"GET /app/ HTTP/1.1\r\nHost x\r\n\r\n", 400, bad + "bad field"},
        {"GET /app/ HTTP/1.1\r\n: x\r\n\r\n", 400, bad + "bad field"},
        {std::string("GET /app/ HTTP/1.1\r\nHost: x\0y\r\n\r\n", 33), 400, bad + "bad value"},
        {"GET /app/ HTTP/1.1\nHost: x\n\n", 400, bad + "bad version"},
        {"GET /app/ HTTP/1.1\r\nHost: x\n\n", 400, bad + "bad value"},
        {"G\x01T /app/ HTTP/1.1\r\n\r\n", 400, bad + "bad method"},
        {"GET /app/ HTTP/2.0\r\nHost: x\r\n\r\n", 505, "HTTP version not supported"},
        // A later minor version is served as the highest one the server has.
        {"GET /app/ HTTP/1.2\r\nHost: x\r\n\r\n", 200, "status", true},
        {"GET /app/ HTTP/1.9\r\nHost: x\r\n\r\n", 200, "status", true},
        {"GET /app/ HTTP/1.2\r\n\r\n", 400, bad + "no Host field"},
        {"GET /app/ HTTP/0.9\r\n\r\n", 505, "HTTP version not supported"},
        {"GET /app/ HTTP/2.0", 505, "HTTP version not supported"},
        {"GET /app/" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414, "Request target too long"},
        {"GET /app/ HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431, "Request header fields too large"},
        {"GET /app/" + std::string(5000, 'a') + " HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", 431,
         "Request header fields too large"},
        {"GET /app/ HTTP/1.1\r\nHost: x\r\n", 0, ""},
        // The header section is counted as a whole, however the reads cut it.
        {header_of(8192), 200, "status", true},
        {header_of(8193), 431, too_large},
        {"GET /app/ HTTP/1.1\r\nHost: x\r\n" + small_fields(8200) + "\r\n", 431, too_large},
        {"GET /app/ HTTP/1.1\r\nHost: x\r\n" + small_fields(262144) + "\r\n", 431, too_large},
        {"GET /app/ HTTP/1.1\r\nHost: x\r\n" + small_fields(262144), 431, too_large},
        // So is each chunk's line, and the last one with the trailer section.
        {form_post(chunked, "3;n=v\r\na=1\r\n0;last\r\nX-T: 1\r\n\r\n"), 422, read_whole, true},
        {form_post(chunked, long_extensions + "0\r\n\r\n"), 422, read_whole, true},
        {form_post(chunked, chunk_of(8192) + "\r\n0\r\n\r\n"), 422, read_whole, true},
        {form_post(chunked, chunk_of(8193) + "\r\n0\r\n\r\n"), 400, unbuffered + "chunk header too long"},
        {form_post(chunked, "1;" + std::string(100000, 'e')), 400, unbuffered + "chunk header too long"},
        {form_post(chunked, std::string(100000, '0')), 400, unbuffered + "chunk header too long"},
        // A line that ends in LF alone is refused at once, not waited on.
        {form_post(chunked, "3\na=1\n0\n\n"), 400, unbuffered + "bare LF in chunk framing"},
        {form_post(chunked, "3;x=y\n"), 400, unbuffered + "bare LF in chunk framing"},
        {form_post(chunked, "3\r\na=1\r\n0\n"), 400, unbuffered + "bare LF in chunk framing"},
        {form_post(chunked, "3\r\na=1\r\n0\r\nX: 1\n"), 400, unbuffered + "bare LF in chunk framing"},
        {form_post(chunked, "3\r\na=1" + trailer_of(8192)), 422, read_whole, true},
        {form_post(chunked, "3\r\na=1" + trailer_of(8193)), 431, unbuffered + "trailer section too large"},
        {form_post(chunked, "3\r\na=1\r\n0\r\nX: " + std::string(100000, 'a')), 431,
         unbuffered + "trailer section too large"},
        {form_post(chunked, "3\r\na=1\r\n0\r\n" + small_fields(100000)), 431, unbuffered + "trailer section too large"},
        // Host: one, valid, and required from HTTP/1.1 on.
        {"GET /app/ HTTP/1.1\r\n\r\n", 400, bad + "no Host field"},
        {"GET /app/ HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", 400, bad + "more than one Host field"},
        {"GET /app/ HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400, bad + "more than one Host field"},
        {"GET http://u@x/app/ HTTP/1.1\r\nHost: x\r\n\r\n", 400, bad + "bad target"},
        {"GET http:///app/ HTTP/1.1\r\nHost: x\r\n\r\n", 400, bad + "bad target"},
        {"GET http://x/app/ HTTP/1.1\r\n\r\n", 400, bad + "no Host field"},
        {"GET http://192.168.1.5:4000/app/ HTTP/1.1\r\nHost: 192.168.1.5:4000\r\n\r\n", 200, "status", true},
    };
    // A copy that can grow, so the Host cases below can be appended.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Host values refused: a space, a non-digit port, user info, a broken or trailed bracket, a
    // zone, an IPv4 address in brackets, a slash, two colons, a bad escape and a question mark.
    for (std::string host : {"a b", "x:8o", "u@x", "[::1", "[::1]x", "[fe80::1%25eth0]", "[127.0.0.1]", "x/y",
                             "x:1:2", "%zz", "x?"})
        all.push_back({"GET /app/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 400, bad + "bad Host field"});
    // Host values accepted: bracketed IPv6 with a port, without one or with an empty one, a name,
    // an empty value, and unreserved and sub-delimiter characters with a valid escape.
    for (std::string host :
         {"[::1]:4000", "[::1]", "[::1]:", "192.168.1.5:4000", "panel.local", "", "x:", "%41-._~!$&'()*+,;="})
        all.push_back({"GET /app/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 200, "status", true});
    // status 0 means the header never ends: the client half-closes and expects a close with
    // nothing sent back. Otherwise the answer is checked, refusals must be plain text, and a
    // second GET shows whether the connection stays usable.
    auto check = [this](const Case& c, const std::string& name) {
        Client client(port_);
        client.send(c.raw);
        if (c.status == 0) {
            client.shutdown_send();
            EXPECT_TRUE(client.closed_silently()) << name;
            return;
        }
        Reply r = client.read_reply();
        EXPECT_EQ(r.status, c.status) << name;
        EXPECT_EQ(r.body, c.body) << name;
        if (c.status != 200) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << name;
        }
        client.send(get("GET", "/app/system"));
        if (c.second_answer) {
            EXPECT_EQ(client.read_reply().body, "system") << name;
        } else {
            EXPECT_TRUE(client.closed_silently()) << name;
        }
    };
    for (const Case& c : all) {
        const std::string name = c.raw.substr(0, 160);
        try {
            check(c, name);
        } catch (const std::runtime_error& e) { // no answer in time: this case fails, the next runs
            ADD_FAILURE() << name << "\n" << e.what();
        }
    }
}

// Of four addresses, sixteen each: the most one address may hold.
const char* source_of(int connection)
{
    static const char* const sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    return sources[connection / 16];
}

TEST_F(WebServerTest, AtTheCapAnIdleConnectionMakesRoom)
{
    std::vector<std::unique_ptr<Client>> idle;
    // Sixty-four connections, sixteen from each of four addresses, each answered once and then
    // left open and idle.
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<Client>(port_, source_of(i)));
        idle.back()->send(get("GET", "/app/"));
        ASSERT_EQ(idle.back()->read_reply().status, 200) << "connection " << i;
    }
    // A fifth address arrives with all places held.
    Client newcomer(port_, "127.0.0.5");
    newcomer.send(get("GET", "/app/system"));
    EXPECT_EQ(newcomer.read_reply().body, "system");

    // Which one is the table's choice (the one idle the longest); the server marks a connection
    // idle only after its answer is out, which under load may come after the next client's. The
    // one that makes room may be closed after the newcomer is served.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::none_of(idle.begin(), idle.end(), [](auto& client) { return client->at_end(); }) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    int closed = 0;
    for (auto& client : idle) {
        // A closed client's read finds the end of the stream and throws, so exactly one throw is
        // counted.
        client->send(get("GET", "/app/settings"));
        try {
            EXPECT_EQ(client->read_reply().body, "settings");
        } catch (const std::runtime_error&) {
            ++closed;
        }
    }
    EXPECT_EQ(closed, 1);
}

TEST_F(WebServerTest, AtTheCapANewcomerIsRefusedOnlyWhenEveryConnectionIsInsideARequest)
{
    // Each is told to send its body, so the server is surely inside its request.
    const std::string waiting = body_head("POST", FORM, FIELDS.size(), EXPECT_CONTINUE);
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 64; ++i) {
        busy.push_back(std::make_unique<Client>(port_, source_of(i)));
        busy.back()->send(waiting);
        // The 100 shows each connection is waiting for its body inside a request.
        ASSERT_EQ(busy.back()->read_reply().status, 100) << "connection " << i;
    }
    // Four addresses at their share: none of them may take a place of another.
    Client refused(port_, source_of(5));
    EXPECT_TRUE(refused.closed_silently());

    // Once one of them is answered it waits idle, and the next newcomer takes its place. It is
    // idle only once the server has seen its answer out, which may be after the client read it.
    busy[5]->send(std::string(FIELDS));
    EXPECT_EQ(busy[5]->read_reply().status, 200);
    // Each try uses a fresh connection, and a refused try is caught and retried after 1 ms until
    // the deadline.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        Client newcomer(port_, source_of(5));
        newcomer.send(get("GET", "/app/system"));
        try {
            served = newcomer.read_reply().body == "system";
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(served);
    // busy[5] is the connection that gave up its place.
    EXPECT_TRUE(busy[5]->closed_silently());
    busy[6]->send(std::string(FIELDS));
    // busy[6] was still inside its request and is served normally.
    EXPECT_EQ(busy[6]->read_reply().status, 200);
}

TEST_F(WebServerTest, OneAddressHoldsItsShareAndNoMore)
{
    const std::string waiting = body_head("POST", FORM, FIELDS.size(), EXPECT_CONTINUE);
    std::vector<std::unique_ptr<Client>> busy;
    // Opens a connection from `source`, sends the waiting head and keeps the client open in busy,
    // returning the status of the first answer.
    auto hold = [&](const char* source) {
        busy.push_back(std::make_unique<Client>(port_, source));
        busy.back()->send(waiting);
        return busy.back()->read_reply().status;
    };
    // Sixteen connections fill the share of 127.0.0.1.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(hold("127.0.0.1"), 100) << "connection " << i;
    for (int i = 0; i < 8; ++i) {
        // Each further try from the same address closes unanswered, eight times over.
        Client more(port_, "127.0.0.1");
        more.send(waiting);
        EXPECT_TRUE(more.closed_silently()) << "attempt " << i;
    }
    {
        // Another address is still served; its connection closes at the end of this block.
        Client other(port_, "127.0.0.2");
        other.send(get("GET", "/app/system"));
        EXPECT_EQ(other.read_reply().body, "system");
    }

    // With the table full of requests in progress, a fifth address takes the place of the
    // request in progress the longest; those of the others go on.
    for (int i = 16; i < 64; ++i)
        ASSERT_EQ(hold(source_of(i)), 100) << "connection " << i;
    Client newcomer(port_, "127.0.0.5");
    newcomer.send(get("GET", "/app/system"));
    EXPECT_EQ(newcomer.read_reply().body, "system");
    EXPECT_TRUE(busy.front()->closed_silently());
    busy.erase(busy.begin());
    // Every remaining connection completes its post with 200.
    for (auto& client : busy) {
        client->send(std::string(FIELDS));
        EXPECT_EQ(client->read_reply().status, 200);
    }
}

TEST_F(WebServerTest, ListenFailureEndsTheTaskWithTheOsError)
{
    // The first server already listens on this port.
    auto taken = start({}, "127.0.0.1:" + std::to_string(port_));
    try {
        taken.get();
        FAIL() << "bound a taken port";
    } catch (const std::runtime_error& e) {
        // The message carries the system's text and errno number for the failed bind.
        EXPECT_EQ(std::string(e.what()), "web server cannot listen on 127.0.0.1:" + std::to_string(port_) +
                                             ": Address already in use (os error 98)");
    }
    // Refused before any bind: no port, a host name, a port out of range or negative, and an empty
    // port.
    for (std::string bad : {"127.0.0.1", "localhost:80", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:"}) {
        try {
            start({}, bad).get();
            FAIL() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "web server address " + bad + " is not a socket address");
        }
    }
    // Failed starts leave the first server listening and serving.
    EXPECT_EQ(request(get("GET", "/app/")).body, "status"); // the first server serves on
}
