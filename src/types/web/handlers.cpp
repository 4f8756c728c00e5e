#include "web/handlers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "decimal.hpp"
#include "web/pages.hpp"
#include "web/server.hpp"

namespace {

WebResponse html(std::string body) { return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body), {}}; }

std::string lowercase(std::string_view text)
{
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

// Where a request was sent: host names are case-insensitive and no port means 80.
struct Site {
    std::string host;
    std::uint64_t port;
    bool operator==(const Site&) const = default;
};

// "host[:port]", the host possibly a bracketed IPv6 address; nothing for any other text.
std::optional<Site> site_of(std::string_view authority)
{
    std::size_t host_end = authority.find(':');
    if (authority.starts_with('[')) {
        host_end = authority.find(']');
        if (host_end == std::string_view::npos) return std::nullopt;
        ++host_end;
    }
    const std::string_view host = authority.substr(0, host_end);
    const std::string_view rest = authority.substr(std::min(host_end, authority.size()));
    if (host.empty() || host.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    const std::string_view digits = rest.empty() ? rest : rest.substr(1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    Result<std::uint64_t> port = digits.empty() ? Result<std::uint64_t>(80) : parse_decimal(digits, 65535);
    if (!port) return std::nullopt;
    return Site{lowercase(host), *port};
}

// Browsers send Origin with every form post; a page of any other site, a sandboxed
// frame ("null") included, must not be able to change the destinations.
bool same_origin(std::string_view origin, std::string_view host)
{
    constexpr std::string_view SCHEME = "http://";
    if (lowercase(origin.substr(0, SCHEME.size())) != SCHEME) return false;
    const std::optional<Site> from = site_of(origin.substr(SCHEME.size()));
    return from && from == site_of(host);
}

// Under a name of the attacker's that resolves to the panel (DNS rebinding) a page of the
// attacker's is of the same origin as the panel; an address literal or "localhost" is a name no
// outside page can take.
bool names_the_device(std::string_view host)
{
    const std::optional<Site> site = site_of(host);
    if (!site) return false;
    const std::string& name = site->host;
    unsigned char address[16];
    if (name.starts_with('[') && name.ends_with(']'))
        return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), address) == 1;
    return name == "localhost" || inet_pton(AF_INET, name.c_str(), address) == 1;
}

WebResponse refusal(std::string reason)
{
    return {403, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(reason), {}};
}

SettingsForm form_of(const Config& config)
{
    return {"set",
            config.panel_1.dst_adr,
            std::to_string(config.panel_1.dst_port),
            config.panel_1.enabled,
            config.panel_2.dst_adr,
            std::to_string(config.panel_2.dst_port),
            config.panel_2.enabled};
}

// The lock is held for the copy only, so a render never keeps the coordinator waiting.
template <class Page, class Copy>
WebResponse render_copy(const SharedWebState& state, Copy copy)
{
    const Page page = [&] {
        const auto web = state->lock();
        return copy(*web);
    }();
    return html(page.render());
}

} // namespace

WebResponse status_page(const SharedWebState& state)
{
    return render_copy<StatusPage>(state, [](const WebState& web) {
        return StatusPage{PageModel::create(0),
                          web.config.panel_1.dst_adr,
                          web.config.panel_2.dst_adr,
                          std::to_string(web.config.panel_1.dst_port),
                          std::to_string(web.config.panel_2.dst_port),
                          web.panel_1_enable_text(),
                          web.panel_2_enable_text(),
                          web.status_1,
                          web.status_2};
    });
}

WebResponse settings_page(const SharedWebState& state)
{
    return render_copy<SettingsPage>(
        state, [](const WebState& web) { return SettingsPage{form_of(web.config), std::nullopt, PageModel::create(1)}; });
}

WebResponse system_page(const SharedWebState& state)
{
    return render_copy<SystemPage>(
        state, [](const WebState& web) { return SystemPage{PageModel::create(2), web.mac_text, web.version}; });
}

WebResponse save_settings(const SharedWebState& state, SettingsForm form)
{
    Result<Config> config = validate_settings(form);
    if (!config)
        return html(SettingsPage{shown_again(std::move(form)), config.error().message(), PageModel::create(1)}.render());

    const auto web = state->lock();
    std::swap(web->config.panel_1, config->panel_1);
    std::swap(web->config.panel_2, config->panel_2);
    if (!web->update_tx()) {
        // Nobody is left to save or apply them: the pages keep showing what the daemon runs with.
        std::swap(web->config.panel_1, config->panel_1);
        std::swap(web->config.panel_2, config->panel_2);
        return {500, {}, {}, {}};
    }
    return {200, {{"HX-Location", "/app/"}}, {}, {}};
}

WebRoutes web_routes(SharedWebState state)
{
    return {
        [state] { return status_page(state); },
        [state] { return system_page(state); },
        [state] { return settings_page(state); },
        [](std::string_view host, std::span<const std::string_view> origins) -> std::optional<WebResponse> {
            if (!names_the_device(host)) return refusal("Host must be an IP address or localhost");
            // With two, which one the browser sent is anybody's guess.
            if (origins.size() > 1 || (origins.size() == 1 && !same_origin(origins[0], host)))
                return refusal("Cross-origin form posts are refused");
            return std::nullopt;
        },
        [state](SettingsForm form) { return save_settings(state, std::move(form)); },
    };
}
