#pragma once
// The page records and their rendering into whole HTML documents.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "web/settings_form.hpp"

struct MenuItem {
    std::string name;
    std::string href;
    bool operator==(const MenuItem&) const = default;
};

// What the shared layout shows: title, sidebar menu and its highlighted entry.
struct PageModel {
    std::size_t active;  // position in `menu`; none is highlighted when out of range
    std::string title;
    std::vector<MenuItem> menu;

    static PageModel create(std::size_t active);
    bool operator==(const PageModel&) const = default;
};

struct StatusPage {
    PageModel page;
    std::string dst_adr_1, dst_adr_2;
    std::string dst_port_1, dst_port_2;
    std::string enable_text_1, enable_text_2;
    std::int32_t status_1, status_2;

    std::string render() const;
};

struct SystemPage {
    PageModel page;
    std::string mac_text;
    std::string version;

    std::string render() const;
};

struct SettingsPage {
    SettingsForm form;  // `btn` is not shown
    std::optional<std::string> error;
    PageModel page;

    std::string render() const;
};
