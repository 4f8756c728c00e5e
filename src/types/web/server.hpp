#pragma once
// The daemon's HTTP interface: the route table, the server's own answers and
// the listener. HTTP itself stays inside server.cpp.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/response.hpp"
#include "web/settings_form.hpp"

// The handlers behind the routes; the asset route always goes to serve_asset.
struct WebRoutes {
    std::function<WebResponse()> status_page;   // GET "/app/"
    std::function<WebResponse()> system_page;   // GET "/app/system"
    std::function<WebResponse()> settings_page; // GET "/app/settings"
    // POST "/app/settings", asked before its body is read, with the Host field (or what stands
    // for it) and every Origin field: the refusal, if any, answered at once.
    std::function<std::optional<WebResponse>(std::string_view host, std::span<const std::string_view> origins)>
        refuse_settings;
    // Then the form read from the body.
    std::function<WebResponse(SettingsForm form)> save_settings;
};

inline constexpr const char* WEB_ADDRESS = "0.0.0.0:4000";

// Listens on `address` ("a.b.c.d:port", no name lookup) and serves until
// cancelled. A listener that cannot be set up throws; a handler that throws ends
// only its connection, without an answer, and the fault text goes to stderr.
// `on_listening` is told the bound port (tests bind port 0).
boost::asio::awaitable<void> web_server(WebRoutes routes, std::string address = WEB_ADDRESS,
                                        std::function<void(std::uint16_t port)> on_listening = {});
