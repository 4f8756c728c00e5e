#pragma once
// The daemon's persistent settings: the link destination of each panel.
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "messages.hpp"

struct PanelConfig {
    std::uint16_t dst_port;
    std::string dst_adr;
    bool enabled;
    bool operator==(const PanelConfig&) const = default;
};

inline constexpr const char* CONFIG_PATH = "/velk-5827.toml";

struct Config {
    PanelConfig panel_1;
    PanelConfig panel_2;
    bool operator==(const Config&) const = default;

    static Config defaults();

    // Reads CONFIG_PATH; any bad byte, syntax, kind or missing key rejects the whole file.
    static Result<Config> load();
    static Result<Config> load_from(const std::string& path);
    static Result<Config> parse(std::string_view text);

    // Replaces CONFIG_PATH atomically: the old file stays whole if the save fails.
    Status save() const;
    Status save_to(const std::string& path) const;
    std::string to_toml() const;

    PanelConfig panel(PanelId panel) const;
};
