/*
 * Drives LedState through scripted steps and compares the words it hands to a LedRecorder sink. A
 * step is a link status, an enable, a command, a tick or a write, and apply runs each one in
 * order. Only words the sink accepted are compared, so a failed write counts as never written. The
 * cases show that commands and enables only change the image. A write sends a word only when one
 * is owed, such as after a tick or an enable that turns a panel off.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <variant>
#include <vector>

#include "led_control.hpp"
#include "support/led_recorder.hpp"

namespace {

// Tick and Write carry no data. They exist so that the variant can also stand for calls that take
// no arguments.
struct Tick {};
struct Write {};
using Step = std::variant<LinkStatus, LedEnable, LedCommand, Tick, Write>;

// Both panels enabled, every key in colour AB.
std::vector<Step> light_all_ab(std::vector<Step> then)
{
    // The prefix ends with its own write, so every case built on it expects that word first,
    // before the words from its own steps.
    std::vector<Step> steps{LedEnable{true, true}};
    for (PanelId panel : {PanelId::First, PanelId::Second})
        for (std::uint16_t key = 1; key <= KEYS_PER_PANEL; ++key) steps.push_back(LedCommand{key, 3, panel});
    steps.push_back(Write{});
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

void apply(LedState& state, LedRecorder& sink, const Step& step)
{
    // if constexpr sends each alternative to its LedState method. ASSERT_TRUE inside the lambda
    // returns only from the lambda. A failed write is therefore recorded, but later steps still
    // run.
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, LinkStatus>) state.link_status(s);
            if constexpr (std::is_same_v<S, LedEnable>) state.enable(s);
            if constexpr (std::is_same_v<S, LedCommand>) state.command(s);
            if constexpr (std::is_same_v<S, Tick>) state.tick();
            if constexpr (std::is_same_v<S, Write>) {
                ASSERT_TRUE(state.write(sink));
            }
        },
        step);
}

} // namespace

// Every message taken at one wake-up goes into the image in turn; one write then shows the result.
TEST(LedState, MessagesBetweenWritesShowInOneWrite)
{
    // These commands are shared by the cases below: key 2 on the first panel in colours 1, 2 and
    // 3, and key 5 on the second panel in colour 2.
    const LedCommand key_2_a{2, 1, PanelId::First}, key_2_b{2, 2, PanelId::First}, key_2_ab{2, 3, PanelId::First};
    const LedCommand second_key_5_b{5, 2, PanelId::Second};
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<LedBytes> written;
    } cases[] = {
        {"one key commanded three times shows the last colour",
         {LedEnable{true, true}, key_2_a, key_2_b, key_2_ab, Write{}},
         {{0x0C, 0x00, 0x00, 0x00}}},
        {"a command sets its LED only", {LedEnable{true, true}, second_key_5_b, Write{}}, {{0x00, 0x00, 0x02, 0x00}}},
        {"commands out of range write nothing",
         {LedEnable{true, true}, LedCommand{0, 1, PanelId::First}, LedCommand{6, 1, PanelId::First},
          LedCommand{2, 4, PanelId::Second}, Write{}},
         {}},
        {"before the first enable both panels count as disabled", {key_2_a, second_key_5_b, Write{}}, {}},
        {"two enabled panels write nothing", {LedEnable{true, true}, Write{}}, {}},
        {"a disabled panel is written even when already dark", {LedEnable{false, false}, Write{}}, {ALL_OFF}},
        {"a clear stays when a later enable joins the same write",
         light_all_ab({LedEnable{false, true}, LedEnable{true, true}, Write{}}),
         {ALL_AB, {0x00, 0x03, 0x0F, 0xF0}}},
        {"a disabled panel stays dark under commands; the enabled one takes its own",
         light_all_ab({LedEnable{false, true}, LedCommand{3, 1, PanelId::First}, Write{}, key_2_a,
                       LedCommand{3, 0, PanelId::Second}, Write{}}),
         {ALL_AB, {0x00, 0x03, 0x0F, 0xF0}, {0x00, 0x03, 0x0F, 0xC0}}},
        {"enabled again, a panel stays dark until a command lights a key; the disabled one stays dark",
         light_all_ab(
             {LedEnable{false, false}, Write{}, LedEnable{true, false}, Write{}, key_2_ab, second_key_5_b, Write{}}),
         {ALL_AB, ALL_OFF, ALL_OFF, {0x0C, 0x00, 0x00, 0x00}}},
        {"blinking: dark, then colour B in step; a link that comes up keeps what its panel shows",
         {LedEnable{true, true}, Tick{}, Write{}, Tick{}, Write{}, LinkStatus{PanelId::First, true}, Tick{}, Write{}},
         {ALL_OFF, ALL_B, {0xA8, 0x28, 0x00, 0x00}}},
        {"a tick overwrites the commands before it on a blinking panel, not those after it",
         {LedEnable{true, true}, LedCommand{3, 1, PanelId::First}, Tick{}, LedCommand{1, 1, PanelId::Second},
          Write{}},
         {{0x00, 0x01, 0x00, 0x00}}},
        {"a tick always writes; a write owing nothing does not", {Tick{}, Write{}, Write{}, Tick{}, Write{}},
         {ALL_OFF, ALL_OFF}},
    };
    // Each case starts from a fresh LedState and sink, so nothing carries over between cases.
    // SCOPED_TRACE names the case in any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LedState state;
        LedRecorder sink;
        for (const Step& step : c.steps) apply(state, sink, step);
        EXPECT_EQ(sink.words(), c.written);
    }
}

TEST(LedState, PhaseFlipsOnlyAfterATickWroteAndLatched)
{
    // A failed write must not advance the blink phase. The first tick's write fails, so the next
    // tick writes the same dark phase again, and the tick after that writes colour B.
    LedState state;
    LedRecorder sink;
    state.enable({true, true});
    state.tick();
    // The recorder fails only the next write and then clears the failure, so the two later writes
    // succeed.
    sink.failure = Error("Input/output error (os error 5)");
    ASSERT_FALSE(state.write(sink));
    for (int tick = 0; tick < 2; ++tick) {
        state.tick();
        ASSERT_TRUE(state.write(sink));
    }
    EXPECT_EQ(sink.words(), (std::vector{ALL_OFF, ALL_B})) << "the failed tick's phase comes again";
}
