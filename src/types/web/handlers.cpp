#include "web/handlers.hpp"

#include <utility>

#include "web/pages.hpp"
#include "web/server.hpp"

namespace {

WebResponse html(std::string body) { return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body), {}}; }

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

} // namespace

WebResponse status_page(const SharedWebState& state)
{
    std::string body;
    {
        const auto web = state->lock();
        const PanelConfig& panel_1 = web->config.panel_1;
        const PanelConfig& panel_2 = web->config.panel_2;
        const StatusPage page{PageModel::create(0),
                              panel_1.dst_adr,
                              panel_2.dst_adr,
                              std::to_string(panel_1.dst_port),
                              std::to_string(panel_2.dst_port),
                              web->panel_1_enable_text(),
                              web->panel_2_enable_text(),
                              web->status_1,
                              web->status_2};
        body = page.render();
    }
    return html(std::move(body));
}

WebResponse settings_page(const SharedWebState& state)
{
    std::string body;
    {
        const auto web = state->lock();
        const SettingsPage page{form_of(web->config), std::nullopt, PageModel::create(1)};
        body = page.render();
    }
    return html(std::move(body));
}

WebResponse system_page(const SharedWebState& state)
{
    std::string body;
    {
        const auto web = state->lock();
        const SystemPage page{PageModel::create(2), web->mac_text, web->version};
        body = page.render();
    }
    return html(std::move(body));
}

WebResponse save_settings(const SharedWebState& state, SettingsForm form)
{
    Result<Config> config = validate_settings(form);
    if (!config) return html(SettingsPage{std::move(form), config.error().message(), PageModel::create(1)}.render());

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
        [state](const FormPairs& pairs) -> std::variant<WebResponse, std::string> {
            Result<SettingsForm> form = read_settings_form(pairs);
            if (!form) return form.error().message();
            return save_settings(state, std::move(form).value());
        },
    };
}
