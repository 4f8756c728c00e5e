#pragma once
// The coordinator: owns the settings, builds the web state, starts the web server and
// both links, and routes settings changes, link status and LED commands between them.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "config.hpp"
#include "error.hpp"
#include "messages.hpp"
#include "runtime/channel.hpp"
#include "web_state.hpp"

// What one link task is handed.
struct LinkArgs {
    PanelId panel;
    PanelConfig config;
    rt::Receiver<VelkEvent> key_rx;
    rt::Receiver<PanelConfig> cfg_rx;
    rt::Sender<LedHandOver> led_tx;
    rt::Sender<LinkStatus> status_tx;
};

// The tasks `app` starts and the file it keeps the settings in.
struct AppServices {
    std::string settings_path = CONFIG_PATH;
    std::function<void(SharedWebState)> start_web_server;
    std::function<void(LinkArgs)> start_link;
};

boost::asio::awaitable<Status> app(rt::Receiver<VelkEvent> key_rx_1, rt::Receiver<VelkEvent> key_rx_2,
                                   rt::Sender<LedHandOver> led_tx, rt::Sender<LedEnable> enable_tx,
                                   rt::Sender<LinkStatus> status_tx, AppServices services);
