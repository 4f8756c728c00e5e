/*
 * Runs the coordinator task. It loads the settings, falling back to defaults, builds the shared
 * web state, starts the web server and the two links through AppServices, and sends the first LED
 * enable. It then loops on three channels. A settings update from the web state is copied into the
 * coordinator's Config, saved, and pushed to the enable channel and to each link's config channel.
 * Link status goes into the shared state and is forwarded, and each LED command from either link
 * is passed on to led_tx. A closed channel or a failed save ends the task with that error.
 */
#include "app.hpp"

#include <cstdio>

#include "runtime/select.hpp"

namespace asio = boost::asio;

namespace {

Error channel_closed() { return Error("channel closed"); }

// The reference members point into app's own parameters, which outlive the coordinator because it
// is a local of app.
struct Coordinator {
    AppServices& services;
    Config config;
    SharedWebState shared;
    rt::Sender<LedEnable>& enable_tx;
    rt::Sender<LinkStatus>& status_tx;
    rt::Sender<PanelConfig> cfg_tx_1;
    rt::Sender<PanelConfig> cfg_tx_2;

    Status settings_changed()
    {
        std::printf("*** Backend Update *** \n");
        std::fflush(stdout);
        // The lock is held through the save and the sends, so the web state cannot change between
        // copying its settings and recomputing its status codes.
        auto state = shared->lock();
        config.panel_1 = state->config.panel_1;
        config.panel_2 = state->config.panel_2;
        // A failed save returns before anything is sent, so the links keep their old settings and
        // the error ends the app task.
        if (Status saved = config.save_to(services.settings_path); !saved) return saved;
        if (!enable_tx.send({config.panel_1.enabled, config.panel_2.enabled})) return channel_closed();
        if (!cfg_tx_1.send(config.panel(PanelId::First))) return channel_closed();
        if (!cfg_tx_2.send(config.panel(PanelId::Second))) return channel_closed();
        state->status_1 = status_code(state->config.panel_1.enabled, state->connected_1);
        state->status_2 = status_code(state->config.panel_2.enabled, state->connected_2);
        return {};
    }

    Status link_status(const LinkStatus& status)
    {
        auto state = shared->lock();
        if (status.panel == PanelId::First) {
            state->connected_1 = status.up;
            state->status_1 = status_code(state->config.panel_1.enabled, status.up);
        } else {
            state->connected_2 = status.up;
            state->status_2 = status_code(state->config.panel_2.enabled, status.up);
        }
        // Forwarded only after the shared state is updated, so the web side already shows the new
        // link state.
        if (!status_tx.send(status)) return channel_closed();
        return {};
    }
};

} // namespace

asio::awaitable<Status> app(rt::Receiver<VelkEvent> key_rx_1, rt::Receiver<VelkEvent> key_rx_2,
                            rt::Sender<LedHandOver> led_tx, rt::Sender<LedEnable> enable_tx,
                            rt::Sender<LinkStatus> status_tx, AppServices services)
{
    auto [panel_status_tx, panel_status_rx] = rt::channel<LinkStatus>();
    // A second sender, one for each link, so the status channel stays open while either link holds
    // its copy.
    rt::Sender<LinkStatus> panel_status_tx_2 = panel_status_tx;
    auto [cfg_tx_1, cfg_rx_1] = rt::channel<PanelConfig>();
    auto [cfg_tx_2, cfg_rx_2] = rt::channel<PanelConfig>();
    auto [panel_led_tx, panel_led_rx] = rt::channel<LedHandOver>();
    rt::Sender<LedHandOver> panel_led_tx_2 = panel_led_tx;
    auto [update_tx, update_rx] = rt::channel<rt::Signal>();

    Result<Config> loaded = Config::load_from(services.settings_path);
    Config config = loaded ? std::move(loaded).value() : Config::defaults();
    PanelConfig first = config.panel(PanelId::First);
    PanelConfig second = config.panel(PanelId::Second);

    // The web state calls this on each settings change; the empty Signal wakes the Update branch
    // below. The moved-in sender is the only one.
    Result<WebState> state = WebState::create(config, [tx = std::move(update_tx)] { return tx.send({}); });
    if (!state) co_return std::move(state).error();
    auto shared = std::make_shared<Locked<WebState>>(std::move(state).value());

    services.start_web_server(shared);
    services.start_link({PanelId::First, std::move(first), std::move(key_rx_1), std::move(cfg_rx_1),
                         std::move(panel_led_tx), std::move(panel_status_tx)});
    services.start_link({PanelId::Second, std::move(second), std::move(key_rx_2), std::move(cfg_rx_2),
                         std::move(panel_led_tx_2), std::move(panel_status_tx_2)});

    // Only the starting enable state is sent here; settings_changed sends every later one.
    if (!enable_tx.send({config.panel_1.enabled, config.panel_2.enabled})) co_return channel_closed();

    Coordinator coordinator{services, std::move(config), shared, enable_tx, status_tx,
                            std::move(cfg_tx_1), std::move(cfg_tx_2)};
    rt::Recv update(update_rx);
    rt::Recv status(panel_status_rx);
    rt::Recv command(panel_led_rx);
    enum class Wake { Update, Status, Command };
    for (;;) {
        Status handled;
        switch (co_await rt::select(rt::branch<Wake::Update>(update), rt::branch<Wake::Status>(status),
                                    rt::branch<Wake::Command>(command))) {
        case Wake::Update:
            handled = coordinator.settings_changed();
            break;
        case Wake::Status:
            handled = coordinator.link_status(*status.value);
            break;
        case Wake::Command:
            if (!led_tx.send(std::move(*command.value))) handled = channel_closed();
            break;
        }
        // A default Status is success, so only a failed branch ends the loop.
        if (!handled) co_return handled;
    }
}
