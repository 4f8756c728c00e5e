#pragma once
// The answers of the three pages and of the settings post.
#include "web/response.hpp"
#include "web/settings_form.hpp"
#include "web_state.hpp"

// Each copies what its page shows under the web-state lock and renders the copy after
// releasing it; a broken lock is the FatalFault "mutex failed".
WebResponse status_page(const SharedWebState& state);
WebResponse settings_page(const SharedWebState& state);
WebResponse system_page(const SharedWebState& state);

// A refused form comes back as the settings page with one alert, each text as typed up to its
// limit, without taking the lock.
// A valid one replaces both panels and signals the coordinator: 200 with "HX-Location: /app/",
// or 500 with the old panels kept when the signal has no receiver any more.
WebResponse save_settings(const SharedWebState& state, SettingsForm form);

struct WebRoutes;
// The route handlers over one shared state. A settings post is refused with 403 before its body
// is read when its Host is no address or "localhost", or it has an Origin field that names
// another site than the one it was sent to, or more than one.
WebRoutes web_routes(SharedWebState state);
