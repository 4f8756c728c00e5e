// Any bytes as a settings file: no crash, and what loads saves to a text that loads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Result<Config> config = Config::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!config) return 0;
    Result<Config> again = Config::parse(config->to_toml());
    if (!again || *again != *config) std::abort();
    return 0;
}
