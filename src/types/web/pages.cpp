#include "web/pages.hpp"

#include <array>
#include <cassert>
#include <kainjow/mustache.hpp>
#include <optional>
#include <string_view>

#include "web/asset_integrity.hpp"
#include "web/page_templates.hpp"

namespace mustache = kainjow::mustache;

namespace {

// The engine's own escape writes "&apos;"; pages use the numeric form.
std::string escape_html(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += c;
        }
    }
    return out;
}

mustache::mustache compile(std::string_view form)
{
    constexpr std::string_view marker = "{{> form}}\n";
    std::string text(layout_template);
    const std::size_t at = text.find(marker);
    assert(at != std::string::npos);
    text.replace(at, marker.size(), form);
    mustache::mustache compiled(text);
    assert(compiled.is_valid());
    compiled.set_custom_escape(escape_html);
    return compiled;
}

// What the layout shows of a page model, with the integrity values.
mustache::data layout_data(const PageModel& page)
{
    mustache::data menu(mustache::data::type::list);
    for (std::size_t i = 0; i < page.menu.size(); ++i) {
        mustache::data item;
        item.set("class", i == page.active ? "active" : "");
        item.set("href", page.menu[i].href);
        item.set("name", page.menu[i].name);
        menu.push_back(item);
    }
    mustache::data model;
    model.set("title", page.title);
    model.set("menu", menu);
    mustache::data data;
    data.set("page", model);
    data.set("bootstrap_css_integrity", std::string(BOOTSTRAP_CSS_INTEGRITY));
    data.set("bootstrap_js_integrity", std::string(BOOTSTRAP_JS_INTEGRITY));
    return data;
}

// The layout's data of the three pages' own models, built once: most of a page's data, and the
// costliest to build.
struct Layout {
    PageModel page;
    mustache::data data;
};
const std::array<Layout, 3>& built_layouts()
{
    static const std::array<Layout, 3> layouts = [] {
        auto layout = [](std::size_t active) {
            PageModel page = PageModel::create(active);
            mustache::data data = layout_data(page);
            return Layout{std::move(page), std::move(data)};
        };
        return std::array<Layout, 3>{layout(0), layout(1), layout(2)};
    }();
    return layouts;
}

// The engine writes a line at a time; this puts it straight into the page.
struct Appender {
    std::string& out;
    Appender& operator<<(const std::string& text)
    {
        out += text;
        return *this;
    }
};

// Rendering only reads the parsed tree (the templates have no partials or lambdas),
// so one compiled template serves every thread. The page's own data is looked up
// first, then the layout's.
std::string render_page(mustache::mustache& compiled, const PageModel& page, const mustache::data& own)
{
    const auto& layouts = built_layouts();
    std::optional<mustache::data> fresh;
    const mustache::data* layout = nullptr;
    if (page.active < layouts.size() && layouts[page.active].page == page)
        layout = &layouts[page.active].data;
    else
        layout = &fresh.emplace(layout_data(page));

    mustache::context<std::string> context(layout);
    context.push(&own);
    std::string out;
    out.reserve(8192); // the largest page, so it is not grown line by line
    Appender appender{out};
    compiled.render(context, appender);
    return out;
}

} // namespace

PageModel PageModel::create(std::size_t active)
{
    return {active,
            "VELK-5827",
            {{"Status", "/app/"}, {"Settings", "/app/settings"}, {"System", "/app/system"}}};
}

std::string StatusPage::render() const
{
    static mustache::mustache compiled = compile(status_template);
    mustache::data data;
    data.set("dst_adr_1", dst_adr_1);
    data.set("dst_port_1", dst_port_1);
    data.set("enable_text_1", enable_text_1);
    data.set("status_1", std::to_string(status_1));
    data.set("dst_adr_2", dst_adr_2);
    data.set("dst_port_2", dst_port_2);
    data.set("enable_text_2", enable_text_2);
    data.set("status_2", std::to_string(status_2));
    return render_page(compiled, page, data);
}

std::string SystemPage::render() const
{
    static mustache::mustache compiled = compile(system_template);
    mustache::data data;
    data.set("mac_text", mac_text);
    data.set("version", version);
    return render_page(compiled, page, data);
}

std::string SettingsPage::render() const
{
    static mustache::mustache compiled = compile(settings_template);
    mustache::data fields;
    fields.set("dst_adr_1", form.dst_adr_1);
    fields.set("dst_port_1", form.dst_port_1);
    fields.set("enabled_1", form.enabled_1);
    fields.set("dst_adr_2", form.dst_adr_2);
    fields.set("dst_port_2", form.dst_port_2);
    fields.set("enabled_2", form.enabled_2);
    mustache::data data;
    data.set("form", fields);
    if (error) data.set("error", *error);
    return render_page(compiled, page, data);
}
