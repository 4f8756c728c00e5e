// Posted bodies decoded as browsers encode them, and read into the settings form.
#include <gtest/gtest.h>

#include "web/form_body.hpp"
#include "web/settings_form.hpp"

namespace {

const std::string FFFD = "\xEF\xBF\xBD";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs as a page would show them.
class Collector : public FormSink {
public:
    Pairs pairs;

private:
    void key(std::string_view bytes) override { key_ += bytes; }
    void value(std::string_view bytes) override { value_ += bytes; }
    void pair_end() override
    {
        pairs.emplace_back(valid_utf8(key_), valid_utf8(value_));
        key_.clear();
        value_.clear();
    }
    std::string key_, value_;
};

// The same for every way the body may arrive: whole, or in pieces of one, two or three bytes.
Pairs decode(std::string_view body)
{
    Pairs whole;
    for (std::size_t piece : {body.size() + 1, std::size_t(1), std::size_t(2), std::size_t(3)}) {
        FormDecoder decoder;
        Collector collector;
        for (std::size_t at = 0; at < body.size(); at += piece) decoder.put(body.substr(at, piece), collector);
        decoder.finish(collector);
        if (piece > body.size()) whole = collector.pairs;
        else EXPECT_EQ(collector.pairs, whole) << body << " in pieces of " << piece;
    }
    return whole;
}

Result<SettingsForm> read_form(std::string_view body)
{
    SettingsFormReader reader;
    reader.put(body);
    return reader.finish();
}

} // namespace

TEST(FormDecoder, PairsAsBrowsersDecodeThem)
{
    const struct {
        std::string body;
        Pairs pairs;
    } cases[] = {
        {"", {}},
        {"&&&", {}},
        {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"bare&=&=x", {{"bare", ""}, {"", ""}, {"", "x"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"%2B=%2b+%20", {{"+", "+  "}}},
        {"%26=%3D", {{"&", "="}}},
        // A "%" without two hex digits after it stays as it is.
        {"a=%&b=%4&c=%zz&d=%%41&e=%4%41&f=%+1", {{"a", "%"}, {"b", "%4"}, {"c", "%zz"}, {"d", "%A"}, {"e", "%4A"},
                                                {"f", "% 1"}}},
        // Bytes a strict query parser refuses are taken as they come.
        {"a=1 2\"{|}\\^`<>#[]", {{"a", "1 2\"{|}\\^`<>#[]"}}},
        {"%00=\x7F", {{std::string(1, '\0'), "\x7F"}}},
        {"%C3%A9=\xC3\xA9", {{"\xC3\xA9", "\xC3\xA9"}}},
        {"a=%F0%9F%98%80&%EF%BB%BFb=1", {{"a", "\xF0\x9F\x98\x80"}, {"\xEF\xBB\xBF" "b", "1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.body), c.pairs) << c.body;
}

TEST(FormDecoder, EachMaximalInvalidSubpartBecomesOneReplacement)
{
    const struct {
        std::string value;
        std::string text;
    } cases[] = {
        {"%ff%fe", FFFD + FFFD},
        {"\xFF" "a\x80", FFFD + "a" + FFFD},
        {"%C0%AF", FFFD + FFFD},                         // overlong "/"
        {"%C3", FFFD},                                   // cut at the end
        {"%E2%82", FFFD},
        {"%E2%82x", FFFD + "x"},
        {"%E2%82%E2%82%AC", FFFD + "\xE2\x82\xAC"},       // the breaking byte starts the next sequence
        {"%E0%80%80", FFFD + FFFD + FFFD},               // overlong three-byte form
        {"%E0%A0%80", "\xE0\xA0\x80"},
        {"%ED%A0%80", FFFD + FFFD + FFFD},               // surrogate
        {"%ED%9F%BF", "\xED\x9F\xBF"},
        {"%F0%8F%BF%BF", FFFD + FFFD + FFFD + FFFD},     // overlong four-byte form
        {"%F0%9F%98", FFFD},
        {"%F0%9F%98%F0%9F%98%80", FFFD + "\xF0\x9F\x98\x80"},
        {"%F4%8F%BF%BF", "\xF4\x8F\xBF\xBF"},            // U+10FFFF
        {"%F4%90%80%80", FFFD + FFFD + FFFD + FFFD},     // above U+10FFFF
        {"%F5%80", FFFD + FFFD},
        {"%C2%41", FFFD + "A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode("k=" + c.value + "&" + c.value + "=v"), (Pairs{{"k", c.text}, {c.text, "v"}}))
            << c.value;
    }
}

TEST(FormDecoder, StrayBytesReachTheFormAndItsChecks)
{
    const std::string rest = "&dst_port_1=1&dst_adr_2=1.2.3.4&dst_port_2=2";
    const struct {
        std::string body;
        std::string outcome; // the failure message, or the first address and the flag read
    } cases[] = {
        {"btn=set&dst_adr_1=1.2.3.4" + rest + "&%zz|{\"=%&x", "1.2.3.4 false"},
        {"btn&&dst_adr_1=1.2.3.4+" + rest, "1.2.3.4  false"},
        {"btn=&dst_adr_1=1.2.3.4%ff" + rest + "&enabled_1=%31", "1.2.3.4" + FFFD + " true"},
        {"btn=set&dst_adr_1=1.2.3.4" + rest + "&enabled_1=%2B1", "1.2.3.4 true"},
        {"btn=set&dst_adr_1=1.2.3.4" + rest + "&enabled_1=+1", "invalid digit found in string"},
        {"btn=set&dst_adr_1=1.2.3.4" + rest + "&enabled_1=%", "invalid digit found in string"},
        {"btn=set&dst_adr_1=1.2.3.4" + rest + "&enabled_1=1%ff", "invalid digit found in string"},
        {"bt%6E=set&dst_adr_1=1" + rest + "&btn", "duplicate field `btn`"},
        {"btn%=set&dst_adr_1=1" + rest, "missing field `btn`"},
        {"BTN=set&dst_adr_1=1" + rest, "missing field `btn`"},
    };
    for (const auto& c : cases) {
        Result<SettingsForm> form = read_form(c.body);
        const std::string got =
            form ? form->dst_adr_1 + (form->enabled_1 ? " true" : " false") : form.error().report();
        EXPECT_EQ(got, c.outcome) << c.body;
    }

    // An address with a stray byte is refused by the address check, not by the decoding.
    Result<SettingsForm> form = read_form("btn=set&dst_adr_1=1.2.3.%ff" + rest);
    ASSERT_TRUE(form.ok());
    Result<Config> config = validate_settings(*form);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), "Bad destination ip-address");
}
