#pragma once
// The daemon's HTTP interface: the route table, the server's own answers and
// the listener. HTTP itself stays inside server.cpp.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "web/response.hpp"

// The handlers behind the routes; the asset route always goes to serve_asset.
struct WebRoutes {
    std::function<WebResponse()> status_page;   // GET "/app/"
    std::function<WebResponse()> system_page;   // GET "/app/system"
    std::function<WebResponse()> settings_page; // GET "/app/settings"
    // POST "/app/settings" with the decoded form, the Origin header (none when the
    // request has none) and the Host header: the answer, or the message of a form
    // that cannot be read, which the server answers with 422.
    std::function<std::variant<WebResponse, std::string>(const FormPairs&, std::optional<std::string_view> origin,
                                                         std::string_view host)>
        save_settings;
};

inline constexpr const char* WEB_ADDRESS = "0.0.0.0:4000";

// Listens on `address` ("a.b.c.d:port", no name lookup) and serves until
// cancelled. A listener that cannot be set up throws; a handler that throws ends
// only its connection, without an answer, and the fault text goes to stderr.
// `on_listening` is told the bound port (tests bind port 0).
boost::asio::awaitable<void> web_server(WebRoutes routes, std::string address = WEB_ADDRESS,
                                        std::function<void(std::uint16_t port)> on_listening = {});
