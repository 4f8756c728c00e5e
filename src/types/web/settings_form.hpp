#pragma once
// The values of the settings form, read from a posted body and checked into settings.
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"
#include "web/response.hpp"

// Addresses and ports stay text so that a refused form shows again exactly as typed.
struct SettingsForm {
    std::string btn;
    std::string dst_adr_1;
    std::string dst_port_1;
    bool enabled_1 = false;
    std::string dst_adr_2;
    std::string dst_port_2;
    bool enabled_2 = false;
    bool operator==(const SettingsForm&) const = default;
};

// The field's position 0..6 in SettingsForm for its exact key, 7 for any other key.
int settings_form_field(std::string_view key);

// Fails with the message the server quotes in its 422 answer.
Result<SettingsForm> read_settings_form(const FormPairs& pairs);

// The settings of a valid form, addresses as typed and ports as numbers; otherwise
// "Bad destination ip-address", "Bad destination port 1" or "Bad destination port 2"
// over the cause, for the first check that fails.
Result<Config> validate_settings(SettingsForm form);
