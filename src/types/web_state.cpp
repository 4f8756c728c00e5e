/*
 * Builds the shared WebState at start-up. It lists the host's interface addresses, takes the first
 * non-zero packet-level address as the MAC text, and joins VERSION with the fixed build stamp.
 * Statuses and link flags start at their defaults. Each panel's enable flag is shown as the text
 * "Enable" or "Disable".
 */
#include "web_state.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "version.hpp"

namespace {

constexpr const char* BUILD_DATE = "2025-01-20";
constexpr const char* BUILD_TIME = "10:54:36";

Result<std::vector<LinkAddress>> list_addresses()
{
    ifaddrs* list = nullptr;
    // When getifaddrs fails no list is returned, so there is nothing to free on this path.
    if (::getifaddrs(&list) != 0) return Error("Internal API error");
    std::vector<LinkAddress> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Entries without an address are skipped. Families other than AF_PACKET keep six zero
        // bytes.
        if (!entry->ifa_addr) continue;
        LinkAddress address{entry->ifa_addr->sa_family, {}};
        if (address.family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            // Only the first six bytes of sll_addr are copied into the entry.
            std::memcpy(address.bytes.data(), link->sll_addr, address.bytes.size());
        }
        addresses.push_back(address);
    }
    ::freeifaddrs(list);
    return addresses;
}

std::string enable_text(bool enabled) { return enabled ? "Enable" : "Disable"; }

} // namespace

std::string mac_text_of(std::span<const LinkAddress> addresses)
{
    std::array<std::uint8_t, 6> bytes{};
    for (const LinkAddress& address : addresses) {
        const bool zero = std::all_of(address.bytes.begin(), address.bytes.end(), [](auto b) { return b == 0; });
        if (address.family == AF_PACKET && !zero) {
            bytes = address.bytes;
            break;
        }
    }
    // Six two-digit bytes and five colons take 17 characters, plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return text;
}

std::int32_t status_code(bool enabled, bool up)
{
    if (!enabled) return 0;
    // For example, enabled and down gives 4. A disabled panel is 0 whatever its link reports.
    return up ? 2 : 4;
}

Result<WebState> WebState::create(const Config& config, UpdateSender update_tx)
{
    Result<std::vector<LinkAddress>> addresses = list_addresses();
    if (!addresses) {
        update_tx = nullptr;
        return std::move(addresses).error();
    }
    return WebState{
        .config = config,
        .mac_text = mac_text_of(*addresses),
        .version = std::string(VERSION) + " (" + BUILD_DATE + ", " + BUILD_TIME + " UTC)",
        .update_tx = std::move(update_tx),
    };
}

std::string WebState::panel_1_enable_text() const { return enable_text(config.panel_1.enabled); }

std::string WebState::panel_2_enable_text() const { return enable_text(config.panel_2.enabled); }
