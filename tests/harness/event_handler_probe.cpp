// Runs the key input task alone and prints what reaches the two panel channels, one line per
// event ("key_rx_1 VelkEvent { ... }"), then "ended: <report>" when the task ends.
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "event_handler.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;

namespace {

// Each line is flushed at once, so whatever reads this output sees every event as soon as it
// arrives rather than when the buffer fills.
void print_line(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Takes only what is already queued and never waits; it is used once the task has ended, when
// nothing more can arrive.
void print_queued(const char* name, rt::Receiver<VelkEvent>& rx)
{
    std::optional<VelkEvent> key;
    while (rx.try_recv(key) == rt::TryRecv::Value) print_line(std::string(name) + " " + format_velk_event(*key));
}

asio::awaitable<Status> probe(rt::Runtime& runtime)
{
    auto [key_tx_1, key_rx_1] = rt::channel<VelkEvent>();
    auto [key_tx_2, key_rx_2] = rt::channel<VelkEvent>();
    // The task gets both senders, so the two channels are fed only by the task under test.
    rt::JoinHandle task = rt::spawn(runtime.strand(), event_handler(std::move(key_tx_1), std::move(key_tx_2)));
    rt::Recv<VelkEvent> panel_1(key_rx_1), panel_2(key_rx_2);
    enum class Wake { Panel1, Panel2, Ended };
    for (;;) {
        // Wakes on whichever comes first: a key on panel 1, a key on panel 2, or the end of the
        // task.
        switch (co_await rt::select(rt::branch<Wake::Panel1>(panel_1), rt::branch<Wake::Panel2>(panel_2),
                                    rt::branch<Wake::Ended>(task))) {
        case Wake::Panel1:
            print_line("key_rx_1 " + format_velk_event(*panel_1.value));
            break;
        case Wake::Panel2:
            print_line("key_rx_2 " + format_velk_event(*panel_2.value));
            break;
        case Wake::Ended:
            // Events sent just before the task ended may still sit in the channels, so both are
            // drained before the end report and none go unprinted.
            print_queued("key_rx_1", key_rx_1);
            print_queued("key_rx_2", key_rx_2);
            const rt::TaskResult& result = task.result();
            print_line("ended: " + (result.error ? result.error->report() : std::string("without an error")));
            co_return Status{};
        }
    }
}

} // namespace

int main()
{
    rt::Runtime runtime(2);
    runtime.block_on(probe(runtime));
}
