#pragma once
// The page templates, built into the program from the templates folder.
#include <string_view>

// The shared document; "{{> form}}" on a line of its own marks where a page's form goes.
extern const std::string_view layout_template;
extern const std::string_view status_template;
extern const std::string_view settings_template;
extern const std::string_view system_template;
