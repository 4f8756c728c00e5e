#pragma once
// The daemon's web interface: its pages over the shared state, served on WEB_ADDRESS. The
// daemon's entry file sees only this, so that a change inside the web server recompiles the
// web sources alone.
#include <boost/asio/awaitable.hpp>

#include "web_state.hpp"

// Serves until cancelled; a listener that cannot be set up throws, as web_server does.
boost::asio::awaitable<void> web_interface(SharedWebState state);
