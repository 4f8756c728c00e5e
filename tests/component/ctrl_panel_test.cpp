// The link task against loopback destinations. Timing cases take real seconds; each
// TEST is its own process under ctest, so they run side by side.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "ctrl_panel.hpp"
#include "pending_leds.hpp"
#include "runtime/completion.hpp"
#include "runtime/interval.hpp"
#include "runtime/task.hpp"
#include "support/destination.hpp"
#include "support/runtime.hpp"
#include "vgpi_api.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time in fractional seconds, for the timing bounds below.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Turns a fixed byte array, such as HANDSHAKE or a key frame, into Bytes so it compares with what
// the destination reads.
template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& array) { return Bytes(array.begin(), array.end()); }

// An 11-byte frame: a four-byte length of 11, a zero, the kind, value1 high and low, a 1, then
// value2 high and low. For example, frame(2, 4, 1) is {0,0,0,11,0,2,0,4,1,0,1}, which the link
// hands on as key 4 with colour 1.
Bytes frame(std::uint8_t kind, std::uint16_t value1, std::uint16_t value2)
{
    return {0, 0, 0, 11, 0, kind, std::uint8_t(value1 >> 8), std::uint8_t(value1), 1, std::uint8_t(value2 >> 8),
            std::uint8_t(value2)};
}

// Kind 1 with zero values is the reply these cases send to a keepalive.
const Bytes ANSWER = frame(1, 0, 0);

// The channel ends around one link task.
struct Link {
    rt::Sender<VelkEvent> key_tx;
    rt::Sender<PanelConfig> cfg_tx;
    rt::Receiver<LedHandOver> led_rx;
    rt::Receiver<LinkStatus> status_rx;
    // Set only when start_link is asked to keep the handle.
    std::optional<rt::JoinHandle> task;
};

// Queues `queued` on the key channel before the task starts.
Link start_link(rt::Runtime& runtime, PanelId panel, PanelConfig config, std::vector<VelkEvent> queued = {},
                bool keep_handle = false)
{
    auto [key_tx, key_rx] = rt::channel<VelkEvent>();
    auto [cfg_tx, cfg_rx] = rt::channel<PanelConfig>();
    auto [led_tx, led_rx] = rt::channel<LedHandOver>();
    auto [status_tx, status_rx] = rt::channel<LinkStatus>();
    // The events are sent before the task exists, so they already wait on the channel at its first
    // read.
    for (const VelkEvent& event : queued) key_tx.send(event);
    Link link{std::move(key_tx), std::move(cfg_tx), std::move(led_rx), std::move(status_rx), std::nullopt};
    // rt::spawn of ctrl_panel gives a JoinHandle to wait on; otherwise start_ctrl_panel starts the
    // link without one.
    if (keep_handle)
        link.task = rt::spawn(runtime.strand(), ctrl_panel(panel, std::move(config), std::move(key_rx), std::move(cfg_rx),
                                                           std::move(led_tx), std::move(status_tx)));
    else
        start_ctrl_panel(runtime.strand(), panel, std::move(config), std::move(key_rx), std::move(cfg_rx),
                         std::move(led_tx), std::move(status_tx));
    return link;
}

std::string connection_line(const PanelConfig& config, const char* panel)
{
    return config.dst_adr + ":" + std::to_string(config.dst_port) + " " + panel + " Connection ... \n";
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // Searching on from at + 1 also counts overlapping matches.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A link of `panel` that is up with `destination`.
asio::awaitable<Link> up_link(rt::Runtime& runtime, Destination& destination, PanelId panel)
{
    Link link = start_link(runtime, panel, destination.config());
    // Waits for the link to connect, then for it to report up.
    EXPECT_TRUE(co_await destination.connect_link());
    EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), (LinkStatus{panel, true}));
    co_return link;
}

// The commands of the hand-overs taken until there are `count`, or all there are after `limit`.
asio::awaitable<LedCommands> commands_within(rt::Receiver<LedHandOver>& led_rx, std::size_t count,
                                             std::chrono::milliseconds limit = 5000ms)
{
    LedCommands got;
    const Clock::time_point deadline = Clock::now() + limit;
    // One deadline covers all reads. Each wait gets only what is left of `limit`, and a time-out
    // ends the loop with whatever was taken.
    while (got.size() < count && Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::optional<LedHandOver> hand_over = co_await recv_within(led_rx, left);
        if (!hand_over) break;
        // take() empties the hand-over; its commands are appended in order.
        const LedCommands taken = (*hand_over)->take();
        got.insert(got.end(), taken.begin(), taken.end());
    }
    co_return got;
}

// The colour of each key of a panel, 1 to 5, as the LEDs would show them (0 before any command).
using KeyColours = std::array<std::uint16_t, KEYS_PER_PANEL>;

void show(KeyColours& keys, const LedCommands& commands)
{
    // Keys are 1-based, so key 1 sets index 0. A later command for a key overwrites an earlier
    // one.
    for (const LedCommand& command : commands) keys[command.key - 1u] = command.colour;
}

// What the hand-overs taken show once they show `expected`, or after `limit`.
asio::awaitable<KeyColours> colours_within(rt::Receiver<LedHandOver>& led_rx, const KeyColours& expected,
                                           std::chrono::milliseconds limit = 5000ms)
{
    KeyColours shown{};
    const Clock::time_point deadline = Clock::now() + limit;
    // Stops as soon as the shown colours match, so any later hand-overs stay queued.
    while (shown != expected && Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::optional<LedHandOver> hand_over = co_await recv_within(led_rx, left);
        if (!hand_over) break;
        show(shown, (*hand_over)->take());
    }
    co_return shown;
}

// The frames of `count` commands that cycle over the five keys and colours 0 to 2, then end
// with `last` on each key, appended to `frames`, with a keepalive answer before every
// `answer_every`-th.
void command_burst(std::size_t count, Bytes& frames, const KeyColours& last, std::size_t answer_every = 0)
{
    const auto append = [&frames](const Bytes& one) { frames.insert(frames.end(), one.begin(), one.end()); };
    for (std::size_t n = 1; n <= count; ++n) {
        // An answer_every of 0 short-circuits before the modulo. With 100, an answer goes before
        // commands 100, 200 and so on.
        if (answer_every && n % answer_every == 0) append(ANSWER);
        // n = 1 gives key 2 with colour 1, and n = 5 gives key 1 with colour 2. Keys cycle 2, 3,
        // 4, 5, 1 while colours cycle 1, 2, 0.
        append(frame(2, std::uint16_t(1 + n % KEYS_PER_PANEL), std::uint16_t(n % 3)));
    }
    // One final frame per key sets the colour each key must end on.
    for (std::uint16_t key = 1; key <= KEYS_PER_PANEL; ++key) append(frame(2, key, last[key - 1u]));
}

// Final colours for keys 1 to 5. A 3 never comes from the cycle, which only sets 0 to 2.
const KeyColours LAST{3, 1, 3, 2, 3};

const LinkStatus UP_1{PanelId::First, true};
const LinkStatus DOWN_1{PanelId::First, false};

} // namespace

TEST(CtrlPanel, KeysAndLedCommandsWhileUp)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        Destination destination(co_await asio::this_coro::executor);
        testing::internal::CaptureStdout();
        // A press of key 1 is queued before the task starts.
        Link link = start_link(runtime, PanelId::Second, destination.config(), {{2, 1, true}});
        EXPECT_TRUE(co_await destination.accept());
        link.key_tx.send({2, 5, true}); // during the handshake: sent once the link is up
        // Sends the expected handshake; the link answers with the same eight bytes.
        destination.send(bytes(HANDSHAKE));
        EXPECT_EQ((co_await destination.read(8)).bytes, bytes(HANDSHAKE));
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), (LinkStatus{PanelId::Second, true}));

        for (VelkEvent event : {VelkEvent{2, 5, false}, {2, 2, true}, {2, 2, false}, {2, 3, true}})
            link.key_tx.send(event);
        const Bytes expected = [] {
            Bytes all;
            // One key frame per press, for keys 5, 2 and 3, each with value 1.
            for (std::uint16_t key : {5, 2, 3}) {
                const auto sent = key_frame(key, 1);
                all.insert(all.end(), sent.begin(), sent.end());
            }
            return all;
        }();
        EXPECT_EQ((co_await destination.read(expected.size())).bytes, expected)
            << "the queued press of key 1 is discarded, releases send nothing";
        // A 200 ms read that times out shows that no further frame was sent.
        EXPECT_EQ((co_await destination.read(1, 200ms)).error, asio::error::timed_out) << "nothing else is sent";

        destination.send(frame(2, 4, 1));
        // Key 7 is past KEYS_PER_PANEL, so this frame gives no command.
        destination.send(frame(2, 7, 9));
        const LedCommands valid{{4, 1, PanelId::Second}};
        EXPECT_EQ(co_await commands_within(link.led_rx, 1), valid) << "a key the panel lacks lights nothing";
        std::optional<LinkStatus> none;
        // Neither frame counts as a protocol violation, so the link stays up.
        EXPECT_EQ(link.status_rx.try_recv(none), rt::TryRecv::Empty);

        const std::string port = std::to_string(destination.port());
        // The attempt line shows the configured address, and the connected line shows the peer.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "127.0.0.1:" + port + " Panel_2 Connection ... \nConnected: 127.0.0.1:" + port + "\n");
        co_return Status{};
    });
}

// An LED side that takes nothing, as behind LED writes that hang: the link reads on, so the
// destination's keepalive answers still count, and the commands merge into one hand-over.
TEST(CtrlPanel, AnLedSideThatTakesNothingLeavesTheLinkUp)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        Destination destination(co_await asio::this_coro::executor);
        Link link = co_await up_link(runtime, destination, PanelId::First);
        Bytes burst;
        // 2000 cycling commands, then the LAST frames; the whole burst is sent again in every
        // round.
        command_burst(2000, burst, LAST);
        int keepalives = 0;
        // About 15 s of rounds, long enough for keepalives spaced 5 s apart to fall due.
        for (const Clock::time_point start = Clock::now(); seconds_since(start) < 15;) {
            destination.send(burst);
            link.key_tx.send({1, 2, true});
            for (;;) {
                // Reads one frame at a time: either this round's key frame or a keepalive. Each
                // keepalive is answered so that the link stays up.
                const Received got = co_await destination.read(11, 3000ms);
                if (got.error) {
                    ADD_FAILURE() << "no key frame: " << got.error.message();
                    co_return Status{};
                }
                if (got.bytes == bytes(key_frame(2, 1))) break;
                EXPECT_EQ(got.bytes, bytes(keepalive_frame()));
                destination.send(ANSWER);
                ++keepalives;
            }
            co_await rt::sleep_for(100ms);
        }
        EXPECT_GE(keepalives, 2);
        std::optional<LinkStatus> none;
        EXPECT_EQ(link.status_rx.try_recv(none), rt::TryRecv::Empty) << "the link stayed up";
        std::optional<LedHandOver> hand_over, another;
        // Every round's commands sit in the one hand-over still queued, since later commands
        // merged into it.
        EXPECT_EQ(link.led_rx.try_recv(hand_over), rt::TryRecv::Value);
        EXPECT_EQ(link.led_rx.try_recv(another), rt::TryRecv::Empty) << "one hand-over on its way";
        KeyColours shown{};
        if (hand_over) show(shown, (*hand_over)->take());
        // The merged commands end with each key's last colour.
        EXPECT_EQ(shown, LAST);
        co_return Status{};
    });
}

// More frames than one read takes and one pass handles, keepalive answers among them.
TEST(CtrlPanel, ABurstOfCommandsEndsOnEachKeysLastColour)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        Destination destination(co_await asio::this_coro::executor);
        Link link = co_await up_link(runtime, destination, PanelId::Second);
        Bytes frames;
        // 3000 commands with an answer before every 100th, 30 answers in all.
        command_burst(3000, frames, LAST, 100);
        destination.send(frames);
        // Waits until the hand-overs show LAST.
        EXPECT_EQ(co_await colours_within(link.led_rx, LAST), LAST);
        std::optional<LinkStatus> none;
        EXPECT_EQ(link.status_rx.try_recv(none), rt::TryRecv::Empty) << "the answers are no violation";
        co_return Status{};
    });
}

// On one processor, as on the panel: a key pressed while a long burst waits in the socket goes
// out, and the other tasks run, before the link has read the whole burst.
TEST(CtrlPanel, AKeyPressGoesOutDuringABurstOnOneProcessor)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        Destination destination(co_await asio::this_coro::executor);
        Link link = co_await up_link(runtime, destination, PanelId::First);
        // Small enough for the socket buffers: the write must not wait for the link, which
        // shares this one thread. No earlier command sets colour 3, which the last five set.
        Bytes frames;
        // 4096 commands, then five frames setting every key to 3.
        command_burst(4096, frames, {3, 3, 3, 3, 3});
        destination.send(frames);
        // The key is pressed after the whole burst is already in the socket.
        link.key_tx.send({1, 4, true});
        EXPECT_EQ((co_await destination.read(11)).bytes, bytes(key_frame(4, 1)));
        std::optional<LedHandOver> hand_over;
        KeyColours shown{};
        while (link.led_rx.try_recv(hand_over) == rt::TryRecv::Value) show(shown, (*hand_over)->take());
        // Had the link read the whole burst before the key went out, every key would show 3.
        EXPECT_NE(shown, (KeyColours{3, 3, 3, 3, 3})) << "the key and this task waited for the whole burst";
        co_return Status{};
    }, 1);
}

TEST(CtrlPanel, Ipv6LiteralAndPeerText)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        // The destination listens on the IPv6 loopback.
        Destination destination(co_await asio::this_coro::executor, "::1");
        testing::internal::CaptureStdout();
        Link link = start_link(runtime, PanelId::First, destination.config());
        EXPECT_TRUE(co_await destination.connect_link());
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), UP_1);
        const std::string port = std::to_string(destination.port());
        // The attempt line keeps the address as configured, while the connected line brackets the
        // IPv6 peer.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "::1:" + port + " Panel_1 Connection ... \nConnected: [::1]:" + port + "\n");
        co_return Status{};
    });
}

TEST(CtrlPanel, KeepaliveEveryFiveSecondsAndEndAtTheLivenessLimit)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        Destination destination(co_await asio::this_coro::executor);
        testing::internal::CaptureStdout();
        Link link = start_link(runtime, PanelId::First, destination.config());
        EXPECT_TRUE(co_await destination.connect_link());
        // Time is taken at the connect, just before the up status is read.
        const Clock::time_point up = Clock::now();
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), UP_1);

        // The first keepalive comes about 5 s after the link came up.
        EXPECT_EQ((co_await destination.read(11, 8000ms)).bytes, bytes(keepalive_frame()));
        EXPECT_GE(seconds_since(up), 4.9);
        EXPECT_LT(seconds_since(up), 7.0);
        // The link receives this command but no answer to its keepalive.
        destination.send(frame(2, 1, 1)); // a command does not postpone the limit

        // With no answer to the keepalive, the link closes about 10 s after it came up.
        EXPECT_TRUE(co_await destination.closed(8000ms));
        const Clock::time_point down = Clock::now();
        EXPECT_GE(seconds_since(up), 9.9);
        EXPECT_LT(seconds_since(up), 13.0);
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), DOWN_1);

        // The next attempt comes about 2 s after the close; the bound of 1.9 s leaves room for
        // timer slack.
        EXPECT_TRUE(co_await destination.accept(5000ms)) << "the next attempt follows the pause";
        EXPECT_GE(seconds_since(down), 1.9);
        // One attempt line for each of the two attempts.
        EXPECT_EQ(count_of(testing::internal::GetCapturedStdout(), connection_line(destination.config(), "Panel_1")), 2u);
        co_return Status{};
    });
}

TEST(CtrlPanel, StaysUpWhileTheDestinationAnswers)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        Destination destination(co_await asio::this_coro::executor);
        Link link = start_link(runtime, PanelId::First, destination.config());
        EXPECT_TRUE(co_await destination.connect_link());
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), UP_1);
        // Three keepalives are answered, about 15 s in all.
        for (int keepalive = 1; keepalive <= 3; ++keepalive) {
            EXPECT_EQ((co_await destination.read(11, 8000ms)).bytes, bytes(keepalive_frame())) << keepalive;
            destination.send(ANSWER);
        }
        std::optional<LinkStatus> none;
        EXPECT_EQ(link.status_rx.try_recv(none), rt::TryRecv::Empty) << "still up after 15 s";
        co_return Status{};
    });
}

TEST(CtrlPanel, WrongHandshakeClosesWithoutAByteAndRetries)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        Destination destination(co_await asio::this_coro::executor);
        Link link = start_link(runtime, PanelId::First, destination.config());
        EXPECT_TRUE(co_await destination.accept());
        // Eight bytes, the handshake's length, but not the handshake.
        destination.send(Bytes(8, 'x'));
        const Received received = co_await destination.read(1);
        // The link closed without sending a single byte.
        EXPECT_EQ(received.error, asio::error::eof);
        EXPECT_TRUE(received.bytes.empty());
        const Clock::time_point closed = Clock::now();
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), DOWN_1);

        EXPECT_TRUE(co_await destination.connect_link());
        // The retry follows the same pause of about 2 s.
        EXPECT_GE(seconds_since(closed), 1.9);
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), UP_1);
        co_return Status{};
    });
}

TEST(CtrlPanel, ProtocolViolationsEndTheCycle)
{
    // Each case follows a valid command in the same write. Kinds 0 and 3 are neither the answer
    // (1) nor a command (2). Lengths 3, 10 and 2000 differ from the frame's 11, and the length-10
    // case is also 10 bytes long.
    const struct {
        const char* name;
        Bytes sent;
    } cases[] = {
        {"kind 0", frame(0, 0, 0)},
        {"kind 3", frame(3, 1, 1)},
        {"length 3", {0, 0, 0, 3, 0, 2, 0, 1, 1, 0, 1}},
        {"length 10", {0, 0, 0, 10, 0, 2, 0, 1, 1, 0}},
        {"length 2000", {0, 0, 0x07, 0xD0, 0, 2, 0, 1, 1, 0, 1}},
    };
    // Each case runs in its own runtime with a fresh destination and link.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&c](rt::Runtime& runtime) -> asio::awaitable<Status> {
            Destination destination(co_await asio::this_coro::executor);
            Link link = start_link(runtime, PanelId::First, destination.config());
            EXPECT_TRUE(co_await destination.connect_link());
            EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), UP_1);
            // A valid command for key 3 with colour 1, placed before the faulty frame.
            Bytes sent = frame(2, 3, 1);
            sent.insert(sent.end(), c.sent.begin(), c.sent.end());
            destination.send(sent);
            const LedCommands before{{3, 1, PanelId::First}};
            EXPECT_EQ(co_await commands_within(link.led_rx, 1), before)
                << "the command before the violation in the same read is handed on";
            EXPECT_TRUE(co_await destination.closed());
            EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), DOWN_1);
            co_return Status{};
        });
    }
}

TEST(CtrlPanel, NewSettingsReconnectAtOnce)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        const auto executor = co_await asio::this_coro::executor;
        Destination first(executor), second(executor);
        Link link = start_link(runtime, PanelId::First, first.config());
        EXPECT_TRUE(co_await first.connect_link());
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), UP_1);

        // While connected.
        Clock::time_point sent = Clock::now();
        // New settings while connected close the old connection at once.
        link.cfg_tx.send(second.config());
        EXPECT_TRUE(co_await first.closed());
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), DOWN_1);
        EXPECT_TRUE(co_await second.connect_link());
        // Under 1.5 s, well short of the 2 s pause that follows a failed attempt.
        EXPECT_LT(seconds_since(sent), 1.5) << "no pause before the new settings";
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), UP_1);

        // While waiting for a silent destination's handshake.
        link.cfg_tx.send(first.config());
        // Settings sent while connected to the second destination close that connection too.
        EXPECT_TRUE(co_await second.closed());
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), DOWN_1);
        // The connection is accepted but no handshake is sent, so the link is still waiting for it
        // when the next settings come.
        EXPECT_TRUE(co_await first.accept());
        sent = Clock::now();
        link.cfg_tx.send(second.config());
        EXPECT_TRUE(co_await first.closed());
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), DOWN_1);
        EXPECT_TRUE(co_await second.connect_link());
        EXPECT_LT(seconds_since(sent), 1.5);
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), UP_1);
        co_return Status{};
    });
}

TEST(CtrlPanel, DisabledPanelSendsNothingAndTakesSettingsAfterItsPause)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        Destination destination(co_await asio::this_coro::executor);
        PanelConfig disabled = destination.config();
        disabled.enabled = false;
        testing::internal::CaptureStdout();
        Link link = start_link(runtime, PanelId::First, disabled);
        // A disabled panel reports no status within 2.5 s and prints no attempt line.
        EXPECT_EQ(co_await recv_within(link.status_rx, 2500ms), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

        link.key_tx.send({1, 1, true}); // discarded at the next cycle start
        // The enabling settings start a new cycle after the disabled panel's pause, and the press
        // above is dropped there.
        link.cfg_tx.send(destination.config());
        EXPECT_TRUE(co_await destination.connect_link());
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), UP_1);
        // A press made after the link is up goes out as a key frame.
        link.key_tx.send({1, 2, true});
        EXPECT_EQ((co_await destination.read(11)).bytes, bytes(key_frame(2, 1)));
        co_return Status{};
    });
}

TEST(CtrlPanel, UnreachableDestinationReportsDownAtEveryAttempt)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        PanelConfig config = Destination(co_await asio::this_coro::executor).config(); // closed again at once
        testing::internal::CaptureStdout();
        Link link = start_link(runtime, PanelId::First, config);
        // Each failed attempt reports down, even when the status was already down.
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), DOWN_1);
        const Clock::time_point first = Clock::now();
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), DOWN_1);
        EXPECT_GE(seconds_since(first), 1.9);
        const std::string out = testing::internal::GetCapturedStdout();
        // At least two attempt lines and no connected line.
        EXPECT_GE(count_of(out, connection_line(config, "Panel_1")), 2u);
        EXPECT_EQ(count_of(out, "Connected: "), 0u);
        co_return Status{};
    });
}

TEST(CtrlPanel, LedCommandOnAClosedChannelIsAFatalFault)
{
    run([](rt::Runtime& runtime) -> asio::awaitable<Status> {
        Destination destination(co_await asio::this_coro::executor);
        Link link = start_link(runtime, PanelId::First, destination.config(), {}, true);
        { auto gone = std::move(link.led_rx); }
        EXPECT_TRUE(co_await destination.connect_link());
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), UP_1);
        testing::internal::CaptureStderr();
        // This first command meets the closed channel.
        destination.send(frame(2, 1, 1));
        EXPECT_TRUE(co_await destination.closed());
        EXPECT_EQ(co_await recv_within(link.status_rx, 5000ms), DOWN_1);
        EXPECT_TRUE(co_await rt::completes_within(*link.task, 5s)) << "the link task ends";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fatal fault: channel closed\n");
        // No new connection within 2.5 s, because the task ended instead of retrying.
        EXPECT_FALSE(co_await destination.accept(2500ms)) << "no further attempt";
        co_return Status{};
    });
}

// connect_server on its own: its errors and time-outs.
namespace {

// `setup` runs on the destination before connect_server is called. The result is compared as
// "connected" or as the error's report text, and at_least is a lower bound on how long the connect
// took.
template <class Setup>
void expect_connect_error(Setup setup, const std::string& host, const std::string& expected, double at_least = 0)
{
    run([&](rt::Runtime&) -> asio::awaitable<Status> {
        Destination destination(co_await asio::this_coro::executor);
        const std::uint16_t port = destination.port();
        co_await setup(destination);
        const Clock::time_point start = Clock::now();
        Result<tcp::socket> result = co_await connect_server(host, port);
        EXPECT_EQ(result ? "connected" : result.error().report(), expected);
        EXPECT_GE(seconds_since(start), at_least);
        co_return Status{};
    });
}

asio::awaitable<void> nothing(Destination&) { co_return; }

} // namespace

TEST(ConnectServer, Errors)
{
    // An empty host cannot be resolved.
    expect_connect_error(nothing, "", "Host not found (authoritative)");
    // A closed acceptor refuses the connection.
    expect_connect_error(
        [](Destination& destination) -> asio::awaitable<void> { destination.acceptor.close(); co_return; }, "127.0.0.1",
        "Connection refused (os error 111)");
    expect_connect_error(
        [](Destination& destination) -> asio::awaitable<void> {
            // The link reads the handshake only once connected, so answer from a task.
            asio::co_spawn(destination.acceptor.get_executor(), [&destination]() -> asio::awaitable<void> {
                if (co_await destination.accept()) {
                    // Three bytes, fewer than the eight-byte handshake, then a close.
                    destination.send({0x56, 0x45, 0x4C});
                    destination.peer.close();
                }
            }, asio::detached);
            co_return;
        },
        "127.0.0.1", "failed to fill whole buffer");
}

TEST(ConnectServer, ResolvesNames)
{
    run([](rt::Runtime&) -> asio::awaitable<Status> {
        Destination destination(co_await asio::this_coro::executor);
        // The handshake is sent from a separate task, since connect_server reads it only after
        // connecting.
        asio::co_spawn(destination.acceptor.get_executor(), [&destination]() -> asio::awaitable<void> {
            if (co_await destination.accept()) destination.send(bytes(HANDSHAKE));
        }, asio::detached);
        Result<tcp::socket> result = co_await connect_server("localhost", destination.port());
        EXPECT_TRUE(result.ok()) << (result ? "" : result.error().report());
        tcp::no_delay no_delay;
        // Reads the TCP no-delay option of the returned socket, which turns off Nagle's algorithm.
        if (result) result->get_option(no_delay);
        EXPECT_TRUE(no_delay.value()) << "frames must not wait for more bytes";
        co_return Status{};
    });
}

// The settings page stores addresses as typed; the resolver would read "010" as octal 8.
TEST(ConnectServer, SettingsPageAddressesAreDecimal)
{
    for (const std::string host : {"127.0.0.010", "127.000.0.010", "+127.0.0.10", "127.0.0.10"}) {
        run([&host](rt::Runtime&) -> asio::awaitable<Status> {
            Destination destination(co_await asio::this_coro::executor, "127.0.0.10");
            asio::co_spawn(destination.acceptor.get_executor(), [&destination]() -> asio::awaitable<void> {
                if (co_await destination.accept()) destination.send(bytes(HANDSHAKE));
            }, asio::detached);
            Result<tcp::socket> result = co_await connect_server(host, destination.port());
            EXPECT_EQ(result ? result->remote_endpoint().address().to_string() : result.error().report(), "127.0.0.10")
                << host;
            co_return Status{};
        });
    }
}

TEST(ConnectServer, SilentDestinationTimesOut)
{
    // The destination accepts but sends no handshake, so the wait for it times out after about 10
    // s.
    expect_connect_error(
        [](Destination& destination) -> asio::awaitable<void> {
            asio::co_spawn(destination.acceptor.get_executor(), [&destination]() -> asio::awaitable<void> {
                co_await destination.accept();
            }, asio::detached);
            co_return;
        },
        "127.0.0.1", "Connection timed out (os error 110)", 9.9);
}

TEST(ConnectServer, UnansweredConnectionAttemptTimesOut)
{
    expect_connect_error(
        [](Destination& destination) -> asio::awaitable<void> {
            // With a backlog of 0 and one connection waiting (never accepted, from the
            // unused peer socket), the listener drops further attempts.
            destination.acceptor.listen(0);
            // Awaited so that the queued connection is in place before connect_server tries.
            co_await destination.peer.async_connect(destination.acceptor.local_endpoint(), asio::use_awaitable);
        },
        "127.0.0.1", "Connection timed out (os error 110)", 9.9);
}
