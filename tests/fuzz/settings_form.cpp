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
bool valid_utf8(const std::string& text)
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const FormPairs pairs = decode_form_body(std::string_view(reinterpret_cast<const char*>(data), size));
    // Every decoded text may end up in a page.
    for (const auto& [key, value] : pairs)
        if (!valid_utf8(key) || !valid_utf8(value)) __builtin_trap();

    Result<SettingsForm> form = read_settings_form(pairs);
    if (!form) return 0;
    Result<Config> config = validate_settings(*form);
    // A stored address is the submitted text itself.
    if (config && (config->panel_1.dst_adr != form->dst_adr_1 || config->panel_2.dst_adr != form->dst_adr_2))
        __builtin_trap();
    return 0;
}
