/*
 * Runs the web server over the route handlers built from the shared state.
 */
#include "web/interface.hpp"

#include <utility>

#include "web/handlers.hpp"
#include "web/server.hpp"

boost::asio::awaitable<void> web_interface(SharedWebState state) { co_await web_server(web_routes(std::move(state))); }
