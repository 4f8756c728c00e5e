/*
 * Checks the two steps that turn a posted settings form into a Config. SettingsFormReader takes
 * the url-encoded body in pieces through put. finish then returns a SettingsForm of raw texts and
 * two flags, or an error. validate_settings parses the addresses and ports into a Config, or
 * refuses with a message and its cause. settings_form_field maps a key to a field id. The tests
 * cover exact key matching, flag parsing, duplicate and missing fields, how much of a long value
 * is kept, and which failing check is reported first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "web/settings_form.hpp"

namespace {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

std::string encoded(std::string_view text)
{
    std::string escaped;
    for (const unsigned char c : text) {
        char hex[4];
        // The four-byte buffer holds the percent sign, two uppercase hex digits and the
        // terminator.
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        // Only ASCII letters and digits stay as they are in the default C locale. For example,
        // "1.2" becomes "1%2E2", and every byte above 0x7F is encoded too.
        escaped += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return escaped;
}

// The pairs posted as a browser encodes them, one piece of the body each.
Result<SettingsForm> read_settings_form(const FormPairs& pairs)
{
    SettingsFormReader reader;
    // Each pair goes through its own put call and ends in '&'. The reader must therefore join
    // pieces across calls and accept a trailing separator.
    for (const auto& [key, value] : pairs) reader.put(encoded(key) + "=" + encoded(value) + "&");
    return reader.finish();
}

// Every required key once, no flag.
const FormPairs VALID = {
    {"btn", "set"}, {"dst_adr_1", "10.0.0.1"}, {"dst_port_1", "5000"}, {"dst_adr_2", "x"}, {"dst_port_2", "08x"},
};

// With `key` set to `value` in place, where it is.
FormPairs with_value(FormPairs pairs, const std::string& key, std::string value)
{
    // The pair keeps its position in the list. If the key is absent, the pairs come back
    // unchanged.
    for (auto& pair : pairs)
        if (pair.first == key) pair.second = std::move(value);
    return pairs;
}

FormPairs with(FormPairs pairs, std::string key, std::string value)
{
    // The new pair goes at the end, so an added key that is already present becomes a second
    // occurrence after the first.
    pairs.emplace_back(std::move(key), std::move(value));
    return pairs;
}

std::string failure(const FormPairs& pairs)
{
    Result<SettingsForm> form = read_settings_form(pairs);
    // "(read)" stands in for success, so a case that expected a failure shows a readable mismatch.
    return form ? "(read)" : form.error().report();
}

} // namespace

TEST(SettingsFormField, KeysMatchExactly)
{
    const struct {
        std::string_view key;
        int id;
    } cases[] = {
        {"btn", 0},       {"dst_adr_1", 1}, {"dst_port_1", 2}, {"enabled_1", 3}, {"dst_adr_2", 4},
        {"dst_port_2", 5}, {"enabled_2", 6}, {"BTN", 7},        {"btn ", 7},      {"", 7},
        {"dst_adr_3", 7},
    };
    // Keys compare exactly: a different case, a trailing blank, an empty key or an unknown suffix
    // all give 7, the id for any other key.
    for (const auto& c : cases) EXPECT_EQ(settings_form_field(c.key), c.id) << c.key;
}

TEST(ReadSettingsForm, KeepsTextsAsSubmitted)
{
    // Unknown keys such as "other" are skipped even when repeated. Texts keep blanks and non-ASCII
    // as posted, and empty texts pass at read time. The enabled_2 value 7 sets the flag.
    Result<SettingsForm> form = read_settings_form({{"dst_port_2", ""}, {"other", "a"}, {"dst_adr_2", "Ж"}, {"btn", "cancel"},
                               {"other", "b"}, {"enabled_2", "7"}, {"dst_port_1", " 08x"}, {"dst_adr_1", ""}});
    ASSERT_TRUE(form.ok()) << form.error().report();
    EXPECT_EQ(*form, (SettingsForm{"cancel", "", " 08x", false, "Ж", "", true}));
}

TEST(ReadSettingsForm, FlagValues)
{
    const struct {
        std::string value;
        // A flag parses as an unsigned decimal with an optional leading plus and leading zeros.
        // Zero is false and any other u32 value is true. A value past u32 but within 64 bits
        // reports the integer without its zeros: "+004294967296" is one past 4294967295 and is
        // shown as 4294967296. Larger values report "too large". Empty, sign-only, negative,
        // blank-led and word values report a parse error.
        std::string outcome;  // "true", "false" or the failure message
    } cases[] = {
        {"0", "false"},
        {"+0", "false"},
        {"000", "false"},
        {"1", "true"},
        {"2", "true"},
        {"+01", "true"},
        {"4294967295", "true"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"+004294967296", "invalid value: integer `4294967296`, expected u32"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32"},
        {"18446744073709551616", "number too large to fit in target type"},
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"on", "invalid digit found in string"},
        {"true", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        for (const bool second : {false, true}) {
            // Each value is tried on each flag in turn. The other flag is absent and must stay
            // false.
            Result<SettingsForm> form = read_settings_form(with(VALID, second ? "enabled_2" : "enabled_1", c.value));
            // On success, got starts as "false" and becomes "true" only when the flag under test
            // is set.
            std::string got = form ? "false" : form.error().report();
            if (form) {
                if (second ? form->enabled_2 : form->enabled_1) got = "true";
                EXPECT_FALSE(second ? form->enabled_1 : form->enabled_2);
            }
            EXPECT_EQ(got, c.outcome) << c.value << (second ? " as enabled_2" : " as enabled_1");
        }
    }
}

TEST(ReadSettingsForm, AbsentFlagsAreFalse)
{
    // An unchecked checkbox is not posted at all, so a form without either flag must still read,
    // with both flags false.
    Result<SettingsForm> form = read_settings_form(
        {{"btn", "set"}, {"dst_adr_1", "a"}, {"dst_port_1", "1"}, {"dst_adr_2", "b"}, {"dst_port_2", "2"}});
    ASSERT_TRUE(form.ok());
    EXPECT_FALSE(form->enabled_1);
    EXPECT_FALSE(form->enabled_2);
}

TEST(ReadSettingsForm, Failures)
{
    // no_btn is VALID without its first pair. The cases show that a duplicate or a bad flag is
    // reported while reading, even when btn is missing. A missing field is reported only once all
    // pairs are read, in the order btn, dst_adr_1, dst_port_1, dst_adr_2, dst_port_2.
    FormPairs no_btn(VALID.begin() + 1, VALID.end());
    const struct {
        FormPairs pairs;
        std::string message;
    } cases[] = {
        {with(VALID, "btn", "set"), "duplicate field `btn`"},
        {with(VALID, "dst_port_2", "1"), "duplicate field `dst_port_2`"},
        {with(with(VALID, "enabled_1", "1"), "enabled_1", "1"), "duplicate field `enabled_1`"},
        {with(with(VALID, "enabled_2", "0"), "enabled_2", "1"), "duplicate field `enabled_2`"},
        {no_btn, "missing field `btn`"},
        {with(no_btn, "BTN", "set"), "missing field `btn`"},
        {with(no_btn, "dst_adr_1", "again"), "duplicate field `dst_adr_1`"},
        {with(no_btn, "enabled_2", "on"), "invalid digit found in string"},
        {{}, "missing field `btn`"},
        {{{"btn", "set"}, {"dst_port_2", "1"}}, "missing field `dst_adr_1`"},
        {{{"btn", "set"}, {"dst_adr_1", ""}, {"dst_adr_2", ""}}, "missing field `dst_port_1`"},
        {{{"btn", "set"}, {"dst_adr_1", ""}, {"dst_port_1", ""}, {"dst_port_2", ""}}, "missing field `dst_adr_2`"},
        {{{"btn", "set"}, {"dst_adr_1", ""}, {"dst_port_1", ""}, {"dst_adr_2", ""}}, "missing field `dst_port_2`"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.pairs), c.message) << ::testing::PrintToString(c.pairs);
}

TEST(ReadSettingsForm, OtherKeysAreIgnoredHoweverOften)
{
    FormPairs pairs = VALID;
    // Each round adds "Btn" and an empty key, six unknown pairs in all. None may count as btn or
    // as a duplicate.
    for (int i = 0; i < 3; ++i) pairs = with(with(pairs, "Btn", "x"), "", "");
    ASSERT_TRUE(read_settings_form(pairs).ok());
}

// Whatever a value's length, the reader keeps a few bytes of it: a text as typed when it is
// within its limit, one past it otherwise; a flag's leading zeros do not count.
TEST(ReadSettingsForm, KeepsLittleOfALongValue)
{
    const std::string zeros(1000000, '0');
    const struct {
        std::string key, value;
        std::string outcome; // the text read, "true", "false" or the failure
    } cases[] = {
        {"dst_adr_1", std::string(64, 'a'), std::string(64, 'a')},
        {"dst_adr_1", std::string(2000000, '"'), std::string(68, '"')},
        {"dst_port_2", std::string(65, '0'), std::string(65, '0')},
        {"btn", std::string(1000, 'x'), std::string(68, 'x')},
        // Cut at a character's end, and still past the limit when made valid.
        {"dst_adr_1", "a" + std::string(500, '\xFF'), "a" + [] { std::string s; for (int i = 0; i < 22; ++i) s += "\xEF\xBF\xBD"; return s; }()},
        {"dst_adr_2", [] { std::string s; for (int i = 0; i < 100; ++i) s += "\xD0\x96"; return s; }(),
         [] { std::string s; for (int i = 0; i < 34; ++i) s += "\xD0\x96"; return s; }()},
        {"enabled_1", zeros + "1", "true"},
        {"enabled_1", "+" + zeros, "false"},
        {"enabled_2", zeros + "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"enabled_2", zeros + "9" + zeros, "number too large to fit in target type"},
        {"enabled_2", zeros + "1" + std::string(30, '0') + "x", "number too large to fit in target type"},
        {"enabled_1", zeros + "x" + zeros, "invalid digit found in string"},
        {"enabled_1", zeros + "+1", "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        // A key already in VALID gets its value replaced in place. A flag key, which VALID lacks,
        // is appended, so no duplicate arises.
        const bool present = std::any_of(VALID.begin(), VALID.end(), [&](const auto& p) { return p.first == c.key; });
        Result<SettingsForm> form =
            read_settings_form(present ? with_value(VALID, c.key, c.value) : with(VALID, c.key, c.value));
        // "(other)" remains only if the key matched none of the fields checked below.
        std::string got = form ? "(other)" : form.error().report();
        if (form && c.key == "dst_adr_1") got = form->dst_adr_1;
        if (form && c.key == "dst_adr_2") got = form->dst_adr_2;
        if (form && c.key == "dst_port_2") got = form->dst_port_2;
        if (form && c.key == "btn") got = form->btn;
        if (form && c.key == "enabled_1") got = form->enabled_1 ? "true" : "false";
        if (form && c.key == "enabled_2") got = form->enabled_2 ? "true" : "false";
        EXPECT_EQ(got, c.outcome) << c.key << " of " << c.value.size() << " bytes";
    }
}

namespace {

// A form that validates, with the first panel enabled and the second not. Cases overwrite one
// field of it at a time.
SettingsForm valid_form() { return {"set", "10.0.0.1", "5000", true, "10.0.0.2", "6000", false}; }

} // namespace

// Addresses are stored exactly as typed, leading zeros and plus included. Ports become uint16
// values, with a plus and leading zeros accepted. The last case shows that 64 characters is still
// within the limit: 63 zeros followed by "1" gives port 1.
TEST(ValidateSettings, StoresAddressesAsTypedAndPortsAsNumbers)
{
    const struct {
        std::string adr_1, port_1, adr_2, port_2;
        std::uint16_t value_1, value_2;
    } cases[] = {
        {"010.1.1.1", "0", "+1.2.3.4", "65535", 0, 65535},
        {"010.001.1.1", "+80", "0000.0.0.0", "080", 80, 80},
        {"255.255.255.255", "00000000000000000000065535", "1.2.3.4", "+0", 65535, 0},
        {std::string(55, '0') + "127.0.0.1", std::string(63, '0') + "1", "1.2.3." + std::string(58, '0'), "2", 1, 2},
        // 64 characters each
    };
    for (const auto& c : cases) {
        // btn is "cancel" here and plays no part in validation. Only the address, port and flag
        // fields reach the Config.
        Result<Config> config = validate_settings({"cancel", c.adr_1, c.port_1, true, c.adr_2, c.port_2, false});
        ASSERT_TRUE(config.ok()) << config.error().report();
        EXPECT_EQ(*config, (Config{{c.value_1, c.adr_1, true}, {c.value_2, c.adr_2, false}}));
    }
}

TEST(ValidateSettings, RefusalsWithTheirCause)
{
    // A report is the message, a blank line, "Caused by:", then the cause indented by four spaces.
    const std::string bad_ip = "Bad destination ip-address\n\nCaused by:\n    IP address error: ";
    const struct {
        // The pointer to member lets each case name which string field of the valid form it
        // overwrites.
        std::string SettingsForm::* field;
        std::string value;
        std::string report;
    } cases[] = {
        {&SettingsForm::dst_adr_1, " 1.2.3.4", bad_ip + "Failed conversion to int"},
        {&SettingsForm::dst_adr_1, "1.2.3.4 ", bad_ip + "Failed conversion to int"},
        {&SettingsForm::dst_adr_1, "1.2.3.-4", bad_ip + "Failed conversion to int"},
        {&SettingsForm::dst_adr_1, "1..2.3", bad_ip + "Failed conversion to int"},
        {&SettingsForm::dst_adr_2, "256.1.1.1", bad_ip + "Failed conversion to int"},
        {&SettingsForm::dst_adr_2, "1.2.3.+", bad_ip + "Failed conversion to int"},
        {&SettingsForm::dst_adr_1, "1.2.3", bad_ip + "Wrong number of characters"},
        {&SettingsForm::dst_adr_1, "1.2.3.4.", bad_ip + "Wrong number of characters"},
        {&SettingsForm::dst_adr_2, "1.2.3.4.5", bad_ip + "Wrong number of characters"},
        {&SettingsForm::dst_adr_2, "", bad_ip + "Wrong number of characters"},
        // Past 64 characters, before the address is read at all.
        {&SettingsForm::dst_adr_1, std::string(56, '0') + "127.0.0.1", bad_ip + "Wrong number of characters"},
        {&SettingsForm::dst_adr_2, std::string(1000000, '0') + "127.0.0.1", bad_ip + "Wrong number of characters"},
        {&SettingsForm::dst_adr_2, "1.2.3." + std::string(59, 'x'), bad_ip + "Wrong number of characters"},
        {&SettingsForm::dst_port_1, "", "Bad destination port 1\n\nCaused by:\n    cannot parse integer from empty string"},
        {&SettingsForm::dst_port_1, "65536", "Bad destination port 1\n\nCaused by:\n    number too large to fit in target type"},
        {&SettingsForm::dst_port_1, "-1", "Bad destination port 1\n\nCaused by:\n    invalid digit found in string"},
        {&SettingsForm::dst_port_2, "+", "Bad destination port 2\n\nCaused by:\n    invalid digit found in string"},
        {&SettingsForm::dst_port_2, " 80", "Bad destination port 2\n\nCaused by:\n    invalid digit found in string"},
        {&SettingsForm::dst_port_2, "80 ", "Bad destination port 2\n\nCaused by:\n    invalid digit found in string"},
        {&SettingsForm::dst_port_2, "08x", "Bad destination port 2\n\nCaused by:\n    invalid digit found in string"},
        {&SettingsForm::dst_port_1, std::string(63, '0') + "80", "Bad destination port 1\n\nCaused by:\n    too many characters"},
        {&SettingsForm::dst_port_2, std::string(1000000, '0'), "Bad destination port 2\n\nCaused by:\n    too many characters"},
    };
    for (const auto& c : cases) {
        SettingsForm form = valid_form();
        form.*c.field = c.value;
        Result<Config> config = validate_settings(form);
        // Messages print at most 80 characters of the value, because some values are a million
        // bytes long.
        ASSERT_FALSE(config.ok()) << c.value.substr(0, 80);
        EXPECT_EQ(config.error().report(), c.report) << c.value.substr(0, 80);
    }
}

TEST(ValidateSettings, FirstFailingCheckWins)
{
    SettingsForm form = valid_form();
    form.dst_adr_2 = "x";
    form.dst_port_1 = "x";
    // Both addresses are checked before any port, so a bad second address is reported ahead of a
    // bad first port.
    EXPECT_EQ(validate_settings(form).error().message(), "Bad destination ip-address");
    form = valid_form();
    form.dst_port_1 = "";
    form.dst_port_2 = "";
    // Port 1 is checked before port 2, so it is reported when both are empty.
    EXPECT_EQ(validate_settings(form).error().message(), "Bad destination port 1");
    // Both addresses are now bad. The first one's cause, too few characters, is reported rather
    // than the second one's, and so are the empty ports.
    form.dst_adr_1 = "1.2.3";
    form.dst_adr_2 = "1.2.3.x";
    EXPECT_EQ(validate_settings(form).error().report(),
              "Bad destination ip-address\n\nCaused by:\n    IP address error: Wrong number of characters");
}
