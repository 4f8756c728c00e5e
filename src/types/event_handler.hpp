#pragma once
// The daemon's key input: reads the key device and routes every panel-key event.
#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "key_map.hpp"
#include "messages.hpp"
#include "runtime/channel.hpp"

// Sends each mapped key event to its panel's channel and, for key 1 of either panel, its
// press state to the hard reset, in that order.
class KeyRouter {
public:
    KeyRouter(rt::Sender<VelkEvent> key_tx_1, rt::Sender<VelkEvent> key_tx_2, rt::Sender<bool> reset_tx);

    // "channel closed" when a receiver is gone.
    Status route(const KeyInput& input) const;

private:
    rt::Sender<VelkEvent> key_tx_1_;
    rt::Sender<VelkEvent> key_tx_2_;
    rt::Sender<bool> reset_tx_;
};

// Opens "/dev/input/event0", starts the hard reset and routes key events for the life of the
// daemon; ends only with an error (device open, event read, or a closed channel).
boost::asio::awaitable<Status> event_handler(rt::Sender<VelkEvent> key_tx_1, rt::Sender<VelkEvent> key_tx_2);
