/*
 * Checks the rendering of the web pages. PageModel gives the title, the menu and the active entry.
 * StatusPage, SettingsPage and SystemPage each render a whole HTML document around it. tokens
 * reduces a document to its tags and texts, so a whole page can be compared without caring about
 * layout whitespace; count finds how often a piece appears. The tests cover the full system page,
 * the order of status fields, escaping of every inserted text, menu highlighting, the settings
 * alert, form values, checkboxes, and rendering from several threads at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "web/asset_integrity.hpp"
#include "web/pages.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The document as a list of tags and texts: whitespace runs become one blank,
// whitespace-only texts and comments drop out.
std::vector<std::string> tokens(std::string_view html)
{
    std::vector<std::string> out;
    // add puts in a blank only when the token is non-empty and does not already end in one. This
    // turns each run of blanks into one and drops leading blanks, and the trailing blank is
    // trimmed after the loop. For example, "  a \n b " becomes "a b". Only space, newline and tab
    // count as blanks.
    auto add = [&out](std::string_view piece) {
        std::string token;
        for (char c : piece) {
            const bool blank = c == ' ' || c == '\n' || c == '\t';
            if (!blank) token += c;
            else if (!token.empty() && token.back() != ' ') token += ' ';
        }
        if (!token.empty() && token.back() == ' ') token.pop_back();
        if (!token.empty() && !token.starts_with("<!--")) out.push_back(token);
    };
    while (!html.empty()) {
        // A piece starting with '<' runs to and including the next '>'. Any other piece runs up to
        // the next '<'. If no '<' follows, find gives npos, substr takes the rest, and min keeps
        // remove_prefix within the view.
        const std::size_t end = html.front() == '<' ? html.find('>') + 1 : html.find('<');
        add(html.substr(0, end));
        html.remove_prefix(std::min(end, html.size()));
    }
    return out;
}

std::size_t count(std::string_view text, std::string_view piece)
{
    std::size_t n = 0;
    // The search restarts one byte after each hit, so overlapping matches count. For example, "aa"
    // is found twice in "aaa".
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

StatusPage status_page(std::string adr_1 = "10.0.0.1")
{
    // A status page on menu entry 0 with fixed texts, except the first address. That lets a test
    // insert any text there.
    return {PageModel::create(0), adr_1, "10.0.0.2", "5000", "6000", "Enable", "Disable", 0, 2};
}

SettingsPage settings_page(std::optional<std::string> error = std::nullopt)
{
    // A settings page on menu entry 1 whose texts are not normalised: a leading zero, the port
    // "08x" and a leading plus. Tests use it to show that values are rendered as held, not as
    // parsed.
    return {{"set", "010.0.0.1", "08x", false, "+10.0.0.2", "6000", true}, std::move(error), PageModel::create(1)};
}

// HOSTILE tries to close an attribute and open a script. HOSTILE_ESCAPED is what it must become:
// quote, angle brackets, apostrophe and ampersand are all escaped, and so is the ampersand of the
// entity that was already escaped.
const std::string HOSTILE = "\"><script>alert('x')</script>&amp;";
const std::string HOSTILE_ESCAPED = "&quot;&gt;&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;&amp;amp;";

} // namespace

TEST(PageModel, TitleAndMenu)
{
    const PageModel page = PageModel::create(2);
    EXPECT_EQ(page.active, 2u);
    EXPECT_EQ(page.title, "VELK-5827");
    EXPECT_EQ(page.menu, (std::vector<MenuItem>{
                             {"Status", "/app/"}, {"Settings", "/app/settings"}, {"System", "/app/system"}}));
}

TEST(Pages, SystemPageWholeDocument)
{
    const SystemPage page{PageModel::create(2), "00:1A:2B:3C:4D:5E", "2.1.2 (2025-01-20, 10:54:36 UTC)"};
    // The integrity values are spliced in from the constants, so the expected document does not
    // have to spell out their text.
    const std::string css = std::string(BOOTSTRAP_CSS_INTEGRITY), js = std::string(BOOTSTRAP_JS_INTEGRITY);
    // Active entry 2 gives the third menu item the class "active" and the other two an empty class
    // attribute.
    const std::vector<std::string> expected = {
        "<!doctype html>",
        "<html lang=\"en\">",
        "<head>",
        "<meta charset=\"utf-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        "<title>", "VELK-5827", "</title>",
        "<link href=\"assets/bootstrap.min.css\" rel=\"stylesheet\" integrity=\"" + css + "\" crossorigin=\"anonymous\">",
        "<link rel=\"stylesheet\" href=\"assets/styles.css\">",
        "<script src=\"assets/htmx.min.js\">", "</script>",
        "</head>",
        "<body>",
        "<div id=\"connection_dialog\" hidden>",
        "<div class=\"panel panel-default\">",
        "<div class=\"panel-heading\">", "</div>",
        "<div class=\"panel-body\">", "<h2>", "Connection lost", "</h2>", "</div>",
        "</div>",
        "</div>",
        "<div class=\"container-fluid\">",
        "<div class=\"wrapper\">",
        "<nav id=\"sidebar\" class=\"collapse no-transition\" data-bs-animation=\"none\">",
        "<div class=\"sidebar-header pb-0\">", "<h5>", "VELK-5827", "</h5>", "</div>",
        "<ul class=\"list-unstyled components\" hx-boost=\"true\">",
        "<li class=\"\">",
        "<a data-toggle=\"collapse\" aria-expanded=\"false\" href=\"/app/\">",
        "<i class=\"fas fa-fw\">", "</i>", "<span>", "Status", "</span>", "</a>",
        "</li>",
        "<li class=\"\">",
        "<a data-toggle=\"collapse\" aria-expanded=\"false\" href=\"/app/settings\">",
        "<i class=\"fas fa-fw\">", "</i>", "<span>", "Settings", "</span>", "</a>",
        "</li>",
        "<li class=\"active\">",
        "<a data-toggle=\"collapse\" aria-expanded=\"false\" href=\"/app/system\">",
        "<i class=\"fas fa-fw\">", "</i>", "<span>", "System", "</span>", "</a>",
        "</li>",
        "</ul>",
        "</nav>",
        "<div id=\"content\">",
        "<nav class=\"navbar navbar-expand-lg d-md-none\">",
        "<button type=\"button\" id=\"sidebarCollapse\" class=\"btn\" data-bs-target=\"#sidebar\" "
        "data-bs-toggle=\"collapse\">",
        "<span class=\"navbar-toggler-icon\">", "</span>", "</button>",
        "</nav>",
        "<div class=\"card card-primary-view\">",
        "<div class=\"card-body\">",
        "<div class=\"row display-flex\">",
        "<form class=\"row display-flex\" hx-post=\"/app/settings\" id=\"settings-content\" "
        "hx-select=\"#settings-content\">",
        "<div class=\"col-xl-12 col-lg-12 mb-2 card-mt\">",
        "<div class=\"card card-inside-view mt-2\">",
        "<div class=\"card-body\">",
        "<div class=\"row\">", "<label class=\"col-form-label col\">", "System Information", "</label>", "</div>",
        "<hr>",
        "<div class=\"form-group row\">",
        "<div class=\"col-xl-5 col-lg-4 col-md-12\">", "<label class=\"col-form-label\">", "MAC Address", "</label>",
        "</div>",
        "<div class=\"col-xl-7 col-lg-8 col-md-12\">",
        "<input type=\"text\" class=\"form-control\" value=\"00:1A:2B:3C:4D:5E\" readonly>", "</div>",
        "</div>",
        "<div class=\"form-group row\">",
        "<div class=\"col-xl-5 col-lg-4 col-md-12\">", "<label class=\"col-form-label\">", "Software Version",
        "</label>", "</div>",
        "<div class=\"col-xl-7 col-lg-8 col-md-12\">",
        "<input type=\"text\" class=\"form-control\" value=\"2.1.2 (2025-01-20, 10:54:36 UTC)\" readonly>",
        "</div>",
        "</div>",
        "</div>",
        "</div>",
        "</div>",
        "</form>",
        "</div>",
        "</div>",
        "</div>",
        "</div>",
        "</div>",
        "</div>",
        "<script src=\"assets/bootstrap.bundle.min.js\" integrity=\"" + js + "\" crossorigin=\"anonymous\">",
        "</script>",
        "<script>",
        "document.body.addEventListener(\"htmx:afterRequest\", function (event) { const dialog = "
        "document.getElementById(\"connection_dialog\"); if (event.detail.successful) { "
        "dialog.setAttribute(\"hidden\", \"true\"); } else { dialog.removeAttribute(\"hidden\"); } });",
        "</script>",
        "</body>",
        "</html>",
    };
    EXPECT_EQ(tokens(page.render()), expected);
}

TEST(Pages, StatusPageFields)
{
    // The non-ASCII host name checks that UTF-8 text passes through unescaped.
    StatusPage page = status_page("Пульт-1.local");
    page.status_1 = 4;
    page.status_2 = -1;
    const std::string html = page.render();
    EXPECT_THAT(html, HasSubstr("<meta charset=\"utf-8\">"));
    EXPECT_THAT(html, HasSubstr("<form class=\"row display-flex\" hx-get=\"/app/\" hx-trigger=\"every 2000ms\" "
                                "hx-select=\"#status-content\" hx-swap=\"outerHTML\" id=\"status-content\">"));
    const std::vector<std::string> inputs = {
        "value=\"Пульт-1.local\" readonly", "value=\"5000\" readonly", "value=\"Enable\" readonly",
        "data-value=\"4\"",                 "value=\"10.0.0.2\" readonly", "value=\"6000\" readonly",
        "value=\"Disable\" readonly",       "data-value=\"-1\"",
    };
    std::size_t at = 0;
    for (const std::string& input : inputs) {
        // Each search starts at the previous hit, so the fields must appear in this order. The
        // first panel's address, port, text and status come first, then the second panel's.
        at = html.find(input, at);
        ASSERT_NE(at, std::string::npos) << input;  // present, and in document order
    }
    // One "Control Panel " heading is expected for each of the two panels.
    EXPECT_EQ(count(html, "Control Panel "), 2u);
}

TEST(Pages, StatusCodesAsDataValue)
{
    // INT32_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit in an
    // int. Both status entries must carry the decimal code, which is why the expected count is 2.
    for (std::int32_t code : {0, 2, 4, -1, -2147483647 - 1}) {
        StatusPage page = status_page();
        page.status_1 = page.status_2 = code;
        EXPECT_EQ(count(page.render(), "<div class=\"led red\" data-value=\"" + std::to_string(code) + "\">"), 2u);
    }
}

TEST(Pages, HostileTextsCannotLeaveTheirAttribute)
{
    StatusPage status = status_page(HOSTILE);
    SettingsPage settings = settings_page(HOSTILE);
    settings.form.dst_adr_2 = HOSTILE;
    settings.form.dst_port_1 = "1'\"";
    SystemPage system{PageModel::create(2), HOSTILE, "v<1>"};

    const std::string status_html = status.render(), settings_html = settings.render(), system_html = system.render();
    EXPECT_THAT(status_html, HasSubstr("value=\"" + HOSTILE_ESCAPED + "\" readonly>"));
    EXPECT_THAT(settings_html, HasSubstr("value=\"" + HOSTILE_ESCAPED + "\" name=\"dst_adr_2\">"));
    EXPECT_THAT(settings_html, HasSubstr("value=\"1&#x27;&quot;\" name=\"dst_port_1\""));
    EXPECT_THAT(settings_html, HasSubstr("role=\"alert\">" + HOSTILE_ESCAPED + "</div>"));
    EXPECT_THAT(system_html, HasSubstr("value=\"" + HOSTILE_ESCAPED + "\" readonly>"));
    EXPECT_THAT(system_html, HasSubstr("value=\"v&lt;1&gt;\" readonly>"));
    // No page may keep the raw script. Apostrophes must become &#x27;, never &apos;.
    for (const std::string* html : {&status_html, &settings_html, &system_html}) {
        EXPECT_THAT(*html, Not(HasSubstr("alert('x')")));
        EXPECT_THAT(*html, Not(HasSubstr("&apos;")));
    }
}

TEST(Pages, MenuHighlightsTheActiveEntryOnly)
{
    const struct {
        std::size_t active;
        std::vector<std::string> classes;
    } cases[] = {
        {0, {"active", "", ""}},
        {1, {"", "active", ""}},
        {2, {"", "", "active"}},
        {3, {"", "", ""}},
        {SIZE_MAX, {"", "", ""}},
    };
    for (const auto& c : cases) {
        SystemPage page{PageModel::create(c.active), "m", "v"};
        std::vector<std::string> classes;
        for (const std::string& token : tokens(page.render()))
            if (token.starts_with("<li ")) classes.push_back(token.substr(11, token.size() - 13));
        // Active indices 3 and SIZE_MAX lie past the three menu entries, so no item is
        // highlighted.
        EXPECT_EQ(classes, c.classes) << c.active;
    }
}

TEST(Pages, MenuTextsAreEscapedToo)
{
    SystemPage page{PageModel::create(0), "m", "v"};
    // The title and menu can be changed after create. Their texts must be escaped in the title,
    // the sidebar heading, the link target and the label.
    page.page.title = "A&B";
    page.page.menu[0] = {"<b>", "/x?a=1&b='2'"};
    const std::string html = page.render();
    EXPECT_THAT(html, HasSubstr("<title>A&amp;B</title>"));
    EXPECT_THAT(html, HasSubstr("<h5>A&amp;B</h5>"));
    EXPECT_THAT(html, HasSubstr("href=\"/x?a=1&amp;b=&#x27;2&#x27;\"><i class=\"fas fa-fw\"></i> <span>&lt;b&gt;</span>"));
}

TEST(Pages, SettingsAlertOnlyWithError)
{
    const std::string without = settings_page().render();
    EXPECT_EQ(count(without, "alert"), 0u);  // the inline script has no such word either
    const std::string with = settings_page("Bad destination port 1").render();
    EXPECT_EQ(count(with, "role=\"alert\""), 1u);
    EXPECT_THAT(with, HasSubstr("<div class=\"alert alert-danger\" role=\"alert\">Bad destination port 1</div>"));
    // The alert stands first in the form, ahead of the buttons.
    EXPECT_LT(with.find("id=\"settings-content\""), with.find("role=\"alert\""));
    EXPECT_LT(with.find("role=\"alert\""), with.find("name=\"btn\" value=\"cancel\""));
}

TEST(Pages, SettingsFormShowsItsValuesAsHeld)
{
    // The form is re-rendered with htmx and replaces itself through outerHTML, selected by its own
    // id.
    const std::string html = settings_page().render();
    EXPECT_THAT(html, HasSubstr("<form class=\"row display-flex\" hx-post=\"/app/settings\" id=\"settings-content\" "
                                "hx-select=\"#settings-content\" hx-swap=\"outerHTML\">"));
    EXPECT_THAT(html, HasSubstr("value=\"010.0.0.1\" name=\"dst_adr_1\">"));
    // Port inputs carry min 0 and max 65535, but "08x" is still shown as it was held.
    EXPECT_THAT(html, HasSubstr("value=\"08x\" name=\"dst_port_1\" min=\"0\" max=\"65535\">"));
    EXPECT_THAT(html, HasSubstr("value=\"+10.0.0.2\" name=\"dst_adr_2\">"));
    EXPECT_THAT(html, HasSubstr("value=\"6000\" name=\"dst_port_2\" min=\"0\" max=\"65535\">"));
    EXPECT_THAT(html, HasSubstr("<button type=\"submit\" class=\"btn button-default btn-fixed-width\" name=\"btn\" "
                                "value=\"cancel\">Cancel</button>"));
    EXPECT_THAT(html, HasSubstr("<button type=\"submit\" class=\"btn button-default btn-fixed-width\" name=\"btn\" "
                                "value=\"set\">Set</button>"));
    // `btn` is not shown: its value must not turn up as an input's value.
    EXPECT_EQ(count(html, "value=\"set\""), 1u);
}

TEST(Pages, SettingsCheckboxes)
{
    const struct {
        bool enabled_1, enabled_2;
    } cases[] = {{false, true}, {true, false}, {true, true}, {false, false}};
    for (const auto& c : cases) {
        SettingsPage page = settings_page();
        page.form.enabled_1 = c.enabled_1;
        page.form.enabled_2 = c.enabled_2;
        const std::string html = page.render();
        for (int panel : {1, 2}) {
            const std::string id = "enabled_" + std::to_string(panel);
            const bool checked = panel == 1 ? c.enabled_1 : c.enabled_2;
            EXPECT_THAT(html, HasSubstr("<input class=\"form-check-input\" type=\"checkbox\" value=\"1\" id=\"" + id +
                                        "\"" + (checked ? " checked" : "") + " name=\"" + id + "\">"));
            EXPECT_THAT(html, HasSubstr("<label class=\"form-check-label\" for=\"" + id + "\">Enable</label>"));
        }
        // Counting " checked" across the page shows that no element other than the checked boxes
        // carries the attribute.
        EXPECT_EQ(count(html, " checked"), unsigned(c.enabled_1) + unsigned(c.enabled_2));
    }
}

TEST(Pages, RendersInParallel)
{
    // Eight threads each render into their own string 20 times. Every result must equal the
    // single-threaded rendering, so rendering must not rely on state shared between calls.
    const std::string expected = settings_page("e").render();
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (std::string& out : got)
        threads.emplace_back([&out] {
            for (int i = 0; i < 20; ++i) out = settings_page("e").render();
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& out : got) EXPECT_EQ(out, expected);
}
