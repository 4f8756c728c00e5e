// Posted bodies, split into pairs at "&" and "=" without decoding, through reading and checking.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/settings_form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    FormPairs pairs;
    while (!body.empty()) {
        const std::string_view pair = body.substr(0, body.find('&'));
        body.remove_prefix(std::min(pair.size() + 1, body.size()));
        const std::size_t equals = pair.find('=');
        pairs.emplace_back(pair.substr(0, equals), equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    }
    Result<SettingsForm> form = read_settings_form(pairs);
    if (!form) return 0;
    Result<Config> config = validate_settings(*form);
    // A stored address is the submitted text itself.
    if (config && (config->panel_1.dst_adr != form->dst_adr_1 || config->panel_2.dst_adr != form->dst_adr_2))
        __builtin_trap();
    return 0;
}
