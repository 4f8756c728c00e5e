#pragma once
// The record that the coordinator and the web interface share behind the daemon's one lock.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "config.hpp"
#include "error.hpp"
#include "poison_mutex.hpp"

// Sends the payload-free settings-changed signal; false once the receiver is gone.
using UpdateSender = std::function<bool()>;

struct WebState {
    Config config;
    std::int32_t status_1 = 0;
    std::int32_t status_2 = 0;
    std::string mac_text;
    std::string version;
    UpdateSender update_tx;
    bool connected_1 = false;
    bool connected_2 = false;

    // Fails with "Internal API error" when the interfaces cannot be listed.
    static Result<WebState> create(const Config& config, UpdateSender update_tx);

    std::string panel_1_enable_text() const;
    std::string panel_2_enable_text() const;
};

using SharedWebState = std::shared_ptr<Locked<WebState>>;

// One entry of the interface-address list: its address family and first six address bytes.
struct LinkAddress {
    int family;
    std::array<std::uint8_t, 6> bytes;
};

// The first packet address that is not all zero, as "00:1A:2B:3C:4D:5E";
// "00:00:00:00:00:00" when there is none.
std::string mac_text_of(std::span<const LinkAddress> addresses);

// The indicator code of a panel: 0 disabled, 2 enabled and up, 4 enabled and down.
std::int32_t status_code(bool enabled, bool up);
