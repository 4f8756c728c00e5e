/*
 * Tests the web handlers over a shared, locked WebState: the three pages rendered from the stored
 * config, save_settings storing a checked form and calling update_tx, and the refusals a settings
 * post can meet. The fixture stores a known config and counts update_tx calls, with receiver
 * choosing what each call returns. That lets each test check both what was stored and whether it
 * was signalled. The post helper follows the server's order: refuse_settings judges the Host and
 * Origin headers before any body, and only then is a form saved.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "web/handlers.hpp"
#include "web/server.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
// Compared as a whole vector, so any extra or reordered header fails the test.
const Headers HTML = {{"Content-Type", "text/html; charset=utf-8"}};

struct Handlers : ::testing::Test {
    // Panel 2 holds the top port value and an address full of markup and quotes, so the pages'
    // escaping can be checked.
    const Config stored{{5000, "10.0.0.1", true}, {65535, "<b>\"x\"", false}};
    std::atomic<int> signals = 0;
    std::atomic<bool> receiver = true;
    // status_1, status_2, connected_1 and mac_text lie outside the form, and a save must leave
    // them unchanged.
    SharedWebState state = std::make_shared<Locked<WebState>>(WebState{
        .config = stored,
        .status_1 = 4,
        .status_2 = 0,
        .mac_text = "00:1A:2B:3C:4D:5E",
        .version = "2.1.2 (2025-01-20, 10:54:36 UTC)",
        .update_tx =
            [this] {
                // Counts every call, and its return value tells save_settings whether the new
                // settings reached a receiver.
                ++signals;
                return receiver.load();
            },
        .connected_1 = true,
    });

    // Locks just long enough to copy the config, so no check below holds the lock.
    Config config() { return state->lock()->config; }

    // A settings post refused with `reason` before anything was stored.
    void expect_refused(const WebResponse& response, std::string_view reason, const std::string& where)
    {
        // A refusal is a 403 with a plain-text reason, and the stored config must be untouched.
        EXPECT_EQ(response.status, 403u) << where;
        EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}})) << where;
        EXPECT_EQ(response.content(), reason) << where;
        EXPECT_EQ(config(), stored) << where;
    }

    // Throws while a lock guard is alive. Afterwards the tests expect every handler that locks the
    // state to throw FatalFault "mutex failed".
    void poison()
    {
        try {
            auto web = state->lock();
            throw std::runtime_error("holder fault");
        } catch (const std::runtime_error&) {
        }
    }
};

// Counts overlapping matches too, since each search restarts one byte past the previous match.
std::size_t count(std::string_view text, std::string_view piece)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

SettingsForm form(std::string btn = "set")
{
    return {std::move(btn), "+010.0.0.9", "080", false, "10.0.0.8", "0", true};
}

// A settings post as the server hands it on: asked before its body, then its form saved.
WebResponse post(const WebRoutes& routes, std::string_view host, std::vector<std::string_view> origins)
{
    // Returning here before the form exists mirrors a server that answers before reading the body.
    if (std::optional<WebResponse> refused = routes.refuse_settings(host, origins)) return *refused;
    // Saving this form stores ports 80 and 81 with both panels disabled, which is the posted
    // config the origin test compares against.
    return routes.save_settings({"set", "10.0.0.9", "80", false, "10.0.0.8", "81", false});
}

} // namespace

TEST_F(Handlers, StatusPageShowsTheStoredPanels)
{
    const WebResponse answer = status_page(state);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers, HTML);
    EXPECT_THAT(answer.body, HasSubstr("value=\"10.0.0.1\" readonly"));
    // Stored text is HTML-escaped inside the attribute: angle brackets and double quotes become
    // entities.
    EXPECT_THAT(answer.body, HasSubstr("value=\"&lt;b&gt;&quot;x&quot;\" readonly"));
    EXPECT_THAT(answer.body, HasSubstr("value=\"5000\" readonly"));
    EXPECT_THAT(answer.body, HasSubstr("value=\"65535\" readonly"));
    EXPECT_THAT(answer.body, HasSubstr("value=\"Enable\" readonly"));
    EXPECT_THAT(answer.body, HasSubstr("value=\"Disable\" readonly"));
    EXPECT_THAT(answer.body, HasSubstr("data-value=\"4\""));
    EXPECT_THAT(answer.body, HasSubstr("data-value=\"0\""));
    // Marks the status link as the active menu entry of this page.
    EXPECT_THAT(answer.body, HasSubstr("<li class=\"active\">\n              <a data-toggle=\"collapse\" "
                                       "aria-expanded=\"false\" href=\"/app/\">"));
}

TEST_F(Handlers, SettingsPageCarriesTheStoredValuesWithoutAlert)
{
    // A port of 0 is shown as the digit 0, not left empty.
    state->lock()->config.panel_1.dst_port = 0;
    const WebResponse answer = settings_page(state);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers, HTML);
    EXPECT_THAT(answer.body, HasSubstr("value=\"10.0.0.1\" name=\"dst_adr_1\""));
    EXPECT_THAT(answer.body, HasSubstr("value=\"0\" name=\"dst_port_1\""));
    EXPECT_THAT(answer.body, HasSubstr("value=\"&lt;b&gt;&quot;x&quot;\" name=\"dst_adr_2\""));
    EXPECT_THAT(answer.body, HasSubstr("value=\"65535\" name=\"dst_port_2\""));
    EXPECT_THAT(answer.body, HasSubstr("id=\"enabled_1\" checked name=\"enabled_1\""));
    EXPECT_THAT(answer.body, HasSubstr("id=\"enabled_2\" name=\"enabled_2\""));
    EXPECT_THAT(answer.body, Not(HasSubstr("role=\"alert\"")));
}

TEST_F(Handlers, SystemPageShowsMacAndVersion)
{
    const WebResponse answer = system_page(state);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers, HTML);
    EXPECT_THAT(answer.body, HasSubstr("value=\"00:1A:2B:3C:4D:5E\" readonly"));
    EXPECT_THAT(answer.body, HasSubstr("value=\"2.1.2 (2025-01-20, 10:54:36 UTC)\" readonly"));
    // A second render gives the same body, since nothing in the state changed between the calls.
    EXPECT_EQ(system_page(state).body, answer.body);
}

TEST_F(Handlers, BrokenLockIsAFatalFault)
{
    poison();
    // save_settings gets a valid form, so it reaches the point where it must lock to store.
    const std::function<WebResponse()> handlers[] = {
        [&] { return status_page(state); },
        [&] { return settings_page(state); },
        [&] { return system_page(state); },
        [&] { return save_settings(state, form()); },
    };
    for (const auto& handler : handlers) {
        try {
            handler();
            ADD_FAILURE() << "answered on a broken lock";
        } catch (const FatalFault& fault) {
            EXPECT_STREQ(fault.what(), "mutex failed");
        }
    }
}

TEST_F(Handlers, ValidPostStoresBothPanelsAndSignals)
{
    // Both button values take the same path: store both panels and call update_tx.
    for (const char* btn : {"cancel", "set"}) {
        const WebResponse answer = save_settings(state, form(btn));
        EXPECT_EQ(answer.status, 200u) << btn;
        EXPECT_EQ(answer.headers, (Headers{{"HX-Location", "/app/"}})) << btn;
        EXPECT_EQ(answer.content(), "") << btn;
        EXPECT_EQ(config(), (Config{{80, "+010.0.0.9", false}, {0, "10.0.0.8", true}})) << btn;
    }
    // The same values again still signal.
    EXPECT_EQ(signals, 2);
    // Fields outside the form keep their values through the saves.
    const auto web = state->lock();
    EXPECT_EQ(web->status_1, 4);
    EXPECT_TRUE(web->connected_1);
    EXPECT_EQ(web->mac_text, "00:1A:2B:3C:4D:5E");
}

TEST_F(Handlers, RefusedPostShowsTheFormAgainWithOneAlert)
{
    SettingsForm sent = form();
    sent.dst_port_1 = "08x";
    sent.dst_adr_2 = "1.2.3";
    // Poisoning first proves the refusal never locks, because any lock would throw FatalFault
    // here.
    poison();  // a refused post takes no lock
    const WebResponse answer = save_settings(state, sent);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers, HTML);
    // Port 1 and address 2 are both bad, yet the one alert names the address, so that check comes
    // before the port-1 check.
    EXPECT_EQ(count(answer.body, "role=\"alert\""), 1u);
    EXPECT_THAT(answer.body, HasSubstr("role=\"alert\">Bad destination ip-address</div>"));
    // Only the outermost message reaches the page, not the report's cause chain.
    EXPECT_THAT(answer.body, Not(HasSubstr("Caused by")));
    // The page shows the values just sent, checkbox states included, rather than the stored ones.
    EXPECT_THAT(answer.body, HasSubstr("value=\"+010.0.0.9\" name=\"dst_adr_1\""));
    EXPECT_THAT(answer.body, HasSubstr("value=\"08x\" name=\"dst_port_1\""));
    EXPECT_THAT(answer.body, HasSubstr("value=\"1.2.3\" name=\"dst_adr_2\""));
    EXPECT_THAT(answer.body, HasSubstr("id=\"enabled_1\" name=\"enabled_1\""));
    EXPECT_THAT(answer.body, HasSubstr("id=\"enabled_2\" checked name=\"enabled_2\""));
    EXPECT_EQ(signals, 0);
}

// However long a text came, the page shows as much of it as may be stored.
TEST_F(Handlers, RefusedPostShowsEachTextUpToItsLimit)
{
    // The form reader takes the body in pieces. 32 pieces of 65536 quote characters make a 2 MiB
    // address, and port 2 gets 100 digits.
    SettingsFormReader reader;
    reader.put("btn=set&dst_port_1=1&dst_adr_2=1.2.3.4&dst_port_2=" + std::string(100, '7') + "&dst_adr_1=");
    for (int i = 0; i < 32; ++i) reader.put(std::string(65536, '"'));
    Result<SettingsForm> sent = reader.finish();
    ASSERT_TRUE(sent.ok()) << sent.error().report();

    const WebResponse answer = save_settings(state, std::move(sent).value());
    EXPECT_THAT(answer.body, HasSubstr("role=\"alert\">Bad destination ip-address</div>"));
    std::string quotes;
    // The page keeps 64 characters of each text, and each quote is escaped to &quot;.
    for (int i = 0; i < 64; ++i) quotes += "&quot;";
    EXPECT_THAT(answer.body, HasSubstr("value=\"" + quotes + "\" name=\"dst_adr_1\""));
    EXPECT_THAT(answer.body, HasSubstr("value=\"" + std::string(64, '7') + "\" name=\"dst_port_2\""));
    // Because of those limits, the refusal page stays within 1024 bytes of a normal settings page
    // however long the input was.
    EXPECT_LT(answer.body.size(), settings_page(state).body.size() + 1024);
}

TEST_F(Handlers, RefusalsNameTheFirstBadField)
{
    const struct {
        // A pointer to member picks the one field each row spoils in an otherwise valid form.
        std::string SettingsForm::* field;
        std::string value;
        std::string alert;
    } cases[] = {
        {&SettingsForm::dst_adr_1, "1.2.3.4 ", "Bad destination ip-address"},
        {&SettingsForm::dst_port_1, "65536", "Bad destination port 1"},
        {&SettingsForm::dst_port_2, "", "Bad destination port 2"},
    };
    for (const auto& c : cases) {
        SettingsForm sent = form();
        sent.*c.field = c.value;
        EXPECT_THAT(save_settings(state, sent).body, HasSubstr("role=\"alert\">" + c.alert + "</div>"));
    }
    // No refused post stored anything or called update_tx.
    EXPECT_EQ(config(), stored);
    EXPECT_EQ(signals, 0);
}

TEST_F(Handlers, PostWithoutReceiverKeepsTheOldPanels)
{
    // From here on, update_tx reports that no receiver took the update.
    receiver = false;
    const WebResponse answer = save_settings(state, form());
    // A 500 with no headers or body. The config still equals stored even though update_tx was
    // called once.
    EXPECT_EQ(answer.status, 500u);
    EXPECT_TRUE(answer.headers.empty());
    EXPECT_EQ(answer.content(), "");
    EXPECT_EQ(config(), stored);
    EXPECT_EQ(signals, 1);
    EXPECT_THAT(status_page(state).body, HasSubstr("value=\"10.0.0.1\" readonly"));
}

TEST_F(Handlers, PagesShowANewPostAtOnce)
{
    // The save must succeed before the pages are read, or the checks below would test the old
    // values.
    ASSERT_EQ(save_settings(state, form()).status, 200u);
    const std::string status = status_page(state).body;
    EXPECT_THAT(status, HasSubstr("value=\"+010.0.0.9\" readonly"));
    EXPECT_THAT(status, HasSubstr("value=\"80\" readonly"));
    EXPECT_THAT(status, HasSubstr("value=\"Disable\" readonly"));
    // Port 2 posted as "0" shows as 0 on the settings page.
    EXPECT_THAT(settings_page(state).body, HasSubstr("value=\"0\" name=\"dst_port_2\""));
}

TEST_F(Handlers, SettingsPostFromAnotherOriginIsRefused)
{
    const Config posted{{80, "10.0.0.9", false}, {81, "10.0.0.8", false}};
    // Origin must name the same host and port as Host, ignoring case, with a missing port in
    // either taken as http's 80. An empty, "null", https, path, userinfo, out-of-range or
    // signed-port Origin is refused, and so is more than one Origin field, even when the two are
    // identical.
    const struct {
        std::vector<std::string_view> origins;
        std::string_view host;
        bool refused;
    } cases[] = {
        {{}, "10.0.0.1:4000", false}, // curl and scripts send none
        {{"http://10.0.0.1:4000"}, "10.0.0.1:4000", false},
        {{"http://LocalHost:4000"}, "localhost:4000", false},
        {{"HTTP://localhost"}, "localhost:80", false},
        {{"http://10.0.0.1:80"}, "10.0.0.1", false},
        {{"http://10.0.0.1"}, "10.0.0.1:", false},
        {{"http://[fe80::1]:4000"}, "[FE80::1]:4000", false},
        {{"http://[::1]"}, "[::1]:80", false},
        {{"null"}, "10.0.0.1:4000", true}, // sandboxed frames and file pages
        {{""}, "10.0.0.1:4000", true},
        {{"http://attacker.example"}, "10.0.0.1:4000", true},
        {{"http://10.0.0.1:4001"}, "10.0.0.1:4000", true},
        {{"http://10.0.0.1"}, "10.0.0.1:4000", true},
        {{"https://10.0.0.1:4000"}, "10.0.0.1:4000", true},
        {{"http://10.0.0.1:4000/"}, "10.0.0.1:4000", true},
        {{"http://x@10.0.0.1:4000"}, "10.0.0.1:4000", true},
        {{"http://10.0.0.1:65536"}, "10.0.0.1:4000", true},
        {{"http://10.0.0.1:+4000"}, "10.0.0.1:4000", true},
        {{"http://[::1"}, "[::1]:80", true},
        {{"http://[::1]x"}, "[::1]:80", true},
        // Two fields, whichever comes first.
        {{"http://10.0.0.1:4000", "http://attacker.example"}, "10.0.0.1:4000", true},
        {{"http://attacker.example", "http://10.0.0.1:4000"}, "10.0.0.1:4000", true},
        {{"http://10.0.0.1:4000", "http://10.0.0.1:4000"}, "10.0.0.1:4000", true},
    };
    // The routes are built once and reused, so one set of routes serves every row.
    const WebRoutes routes = web_routes(state);
    for (const auto& c : cases) {
        std::string where = std::string(c.host) + " from";
        for (std::string_view origin : c.origins) where += " " + std::string(origin);
        const WebResponse response = post(routes, c.host, c.origins);
        if (c.refused) {
            expect_refused(response, "Cross-origin form posts are refused", where);
        } else {
            EXPECT_EQ(response.status, 200u) << where;
            EXPECT_EQ(config(), posted) << where;
            // Restores the stored config so the next accepted row is compared against a fresh
            // save.
            state->lock()->config = stored;
        }
    }
    // Eight rows are accepted, and each saves once and signals once.
    EXPECT_EQ(signals, 8);
}

// A page of the attacker's under a name that resolves to the panel (DNS rebinding) sends a
// matching Origin: only the Host shows it.
TEST_F(Handlers, SettingsPostUnderAnyNameButAnAddressOrLocalhostIsRefused)
{
    // Accepted hosts are plain dotted IPv4 without leading zeros, bracketed IPv6 and localhost in
    // any case, with an optional port from 0 to 65535 or an empty port. Names, trailing dots,
    // shortened, hex or zero-led IPv4, unbracketed or zoned IPv6, signed ports and lists are
    // refused.
    const struct {
        std::string_view host;
        bool refused;
    } cases[] = {
        {"10.0.0.1", false},
        {"10.0.0.1:4000", false},
        {"127.0.0.1:", false},
        {"localhost", false},
        {"LocalHost:4000", false},
        {"[::1]", false},
        {"[FE80::1]:4000", false},
        {"[::ffff:10.0.0.1]:4000", false},
        {"attacker.example:4000", true},
        {"attacker.example", true},
        {"panel.local", true},
        {"", true}, // none
        {"localhost.", true},
        {"localhost.attacker.example:4000", true},
        {"10.0.0.1.nip.io:4000", true},
        {"127.1", true},
        {"0x7f.0.0.1", true},
        {"010.0.0.1", true},
        {"256.0.0.1", true},
        {"::1", true},
        {"[::1", true},
        {"[::1]x", true},
        {"[attacker.example]:4000", true},
        {"[fe80::1%eth0]", true},
        {"10.0.0.1:65536", true},
        {"10.0.0.1:+4000", true},
        {"10.0.0.1:4000, 10.0.0.2", true},
    };
    const WebRoutes routes = web_routes(state);
    int served = 0;
    for (const auto& c : cases) {
        // Each host is tried without Origin and with a matching Origin, so a matching Origin
        // cannot rescue a refused Host.
        const std::string origin = "http://" + std::string(c.host);
        for (const bool with_origin : {false, true}) {
            const std::string where = std::string(c.host) + (with_origin ? " with Origin" : "");
            const WebResponse response =
                post(routes, c.host, with_origin ? std::vector<std::string_view>{origin} : std::vector<std::string_view>{});
            if (c.refused) {
                expect_refused(response, "Host must be an IP address or localhost", where);
            } else {
                EXPECT_EQ(response.status, 200u) << where;
                state->lock()->config = stored;
                ++served;
            }
        }
    }
    // served counts the accepted posts, and each must have signalled exactly once.
    EXPECT_EQ(signals, served);
}
