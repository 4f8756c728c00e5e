#pragma once
// The link task of one panel: keeps a connection to the panel's destination, sends its
// key presses and keepalives, and turns the destination's LED commands into LedCommand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "config.hpp"
#include "error.hpp"
#include "messages.hpp"
#include "runtime/channel.hpp"

// Runs connection cycles for ever: at once after new settings, 2 s after any other end.
// It returns only after a fatal fault of a cycle, which the runtime has reported. The
// connection is read whatever the LED side does: commands that come faster than the LED task
// takes them are merged into the hand-over on its way.
boost::asio::awaitable<Status> ctrl_panel(PanelId panel, PanelConfig config, rt::Receiver<VelkEvent> key_rx,
                                          rt::Receiver<PanelConfig> cfg_rx, rt::Sender<LedHandOver> led_tx,
                                          rt::Sender<LinkStatus> status_tx);

// Starts ctrl_panel as a detached task on `strand`, which must be a strand of its own.
void start_ctrl_panel(const boost::asio::any_io_executor& strand, PanelId panel, PanelConfig config,
                      rt::Receiver<VelkEvent> key_rx, rt::Receiver<PanelConfig> cfg_rx,
                      rt::Sender<LedHandOver> led_tx, rt::Sender<LinkStatus> status_tx);

// A connection to the first address of `host` that accepts, after the destination's
// handshake has been checked and echoed. Each connection attempt and the handshake read
// give up after 10 s.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_server(const std::string& host,
                                                                            std::uint16_t port);
