// Posted bodies through decoding, reading and checking.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/form_body.hpp"
#include "web/settings_form.hpp"

namespace {

// glibc's converter, as a second opinion on what valid UTF-8 is.
bool iconv_accepts(const std::string& text)
{
    static iconv_t check = iconv_open("UTF-32", "UTF-8");
    iconv(check, nullptr, nullptr, nullptr, nullptr);
    std::string in = text;
    std::string out(4 * text.size() + 8, '\0');
    char* from = in.data();
    char* to = out.data();
    std::size_t left = in.size(), room = out.size();
    return iconv(check, &from, &left, &to, &room) != static_cast<std::size_t>(-1) && left == 0;
}

bool bounded_text(const std::string& text, std::size_t limit) { return text.size() <= limit && iconv_accepts(text); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // However the body arrives, in one piece or two.
    SettingsFormReader whole, halves;
    whole.put(body);
    halves.put(body.substr(0, body.size() / 2));
    halves.put(body.substr(body.size() / 2));
    Result<SettingsForm> form = whole.finish();
    Result<SettingsForm> again = halves.finish();
    if (form.ok() != again.ok() || (form && *form != *again) ||
        (!form && form.error().message() != again.error().message()))
        __builtin_trap();
    if (!form) return 0;

    // Every text may end up in a page, and is kept and shown within bounds.
    const SettingsForm shown = shown_again(*form);
    for (const std::string* text : {&form->btn, &form->dst_adr_1, &form->dst_port_1, &form->dst_adr_2, &form->dst_port_2})
        if (!bounded_text(*text, FORM_TEXT_LIMIT + 4)) __builtin_trap();
    for (const std::string* text : {&shown.dst_adr_1, &shown.dst_port_1, &shown.dst_adr_2, &shown.dst_port_2})
        if (!bounded_text(*text, FORM_TEXT_LIMIT)) __builtin_trap();

    Result<Config> config = validate_settings(*form);
    // A stored address is the submitted text itself.
    if (config && (config->panel_1.dst_adr != form->dst_adr_1 || config->panel_2.dst_adr != form->dst_adr_2))
        __builtin_trap();
    return 0;
}
