#pragma once
// The values of the settings form, read from a posted body and checked into settings.
#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"
#include "web/form_body.hpp"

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

// The most of an address or a port that is kept, shown and accepted.
inline constexpr std::size_t FORM_TEXT_LIMIT = 64;

// Reads the form from its body as the body arrives and keeps only the seven fields, so that a
// body costs no memory beyond them: a text past its limit keeps a few bytes more to show that it
// is, and a flag its leading zeros as one. After the first failure the rest is read and dropped.
class SettingsFormReader : FormSink {
public:
    void put(std::string_view body) { decoder_.put(body, *this); }
    // Fails with the message the server quotes in its 422 answer.
    Result<SettingsForm> finish();

private:
    void key(std::string_view bytes) override;
    void value(std::string_view bytes) override;
    void pair_end() override;
    int field();

    FormDecoder decoder_;
    std::string key_;          // up to one byte more than the longest key
    std::optional<int> field_; // of `key_`, once its value begins
    std::string value_;        // of a field, decoded bytes up to what is kept of it
    SettingsForm form_;
    std::bitset<7> present_;
    Status failure_;
};

// The settings of a valid form, addresses as typed and ports as numbers; otherwise
// "Bad destination ip-address", "Bad destination port 1" or "Bad destination port 2"
// over the cause, for the first check that fails.
Result<Config> validate_settings(SettingsForm form);

// The form as a page shows it again: each text cut to FORM_TEXT_LIMIT at a character's end.
SettingsForm shown_again(SettingsForm form);
