#pragma once
// Holding key 1 of either panel for 10 s lights every key LED, removes the network and the
// daemon settings and reboots the device.
#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "runtime/channel.hpp"

// `reset_rx` carries the press state of every key-1 event. Never ends with success; ends
// with an error only when the LEDs fail or a command cannot be started.
boost::asio::awaitable<Status> hard_reset(rt::Receiver<bool> reset_rx);
