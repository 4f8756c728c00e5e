// LED test: a fixed sequence of colours on all keys, on one key and on each panel, then all off.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <utility>

#include "error.hpp"
#include "velk_leds.hpp"

namespace {

// Sleeps on through signals for the time that remains.
void pause_one_second()
{
    timespec left{1, 0};
    // The time still left is written back into `left`, so a sleep cut short by a signal resumes
    // with the rest of the second instead of starting over.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

// One LED action, and whether its result is held for a second before the next step.
struct Step {
    Status (*run)(Leds&);
    bool pause;
};

// K4 of the second panel; panel(true) selects panel 2.
KeyLed last_key(Leds& leds) { return leds.panel(true).key(KeyIndex::K4); }

// All keys off, B, A, AB, off; then the last key through three colours and off; then both panels
// coloured. Steps without a pause run straight into the next, so the last key going off and panel
// 1's colour show together, as do panels 1 and 2.
constexpr Step SEQUENCE[] = {
    {[](Leds& leds) { return leds.set_all(LedColour::Off); }, true},
    {[](Leds& leds) { return leds.set_all(LedColour::ColourB); }, true},
    {[](Leds& leds) { return leds.set_all(LedColour::ColourA); }, true},
    {[](Leds& leds) { return leds.set_all(LedColour::ColourAB); }, true},
    {[](Leds& leds) { return leds.set_all(LedColour::Off); }, true},
    {[](Leds& leds) { last_key(leds).color_1(); return leds.write(); }, true},
    {[](Leds& leds) { last_key(leds).color_2(); return leds.write(); }, true},
    {[](Leds& leds) { last_key(leds).color_3(); return leds.write(); }, true},
    {[](Leds& leds) { last_key(leds).off(); return leds.write(); }, false},
    {[](Leds& leds) { return leds.panel(false).all_color_1(); }, false},
    {[](Leds& leds) { return leds.panel(true).all_color_2(); }, true},
    {[](Leds& leds) { return leds.set_all(LedColour::Off); }, false},
};

Status led_main()
{
    Result<Leds> leds = Leds::open();
    if (!leds) return std::move(leds).error();
    for (const Step& step : SEQUENCE) {
        // The first failing step ends the test, leaving the LEDs as they were.
        if (Status done = step.run(*leds); !done) return done;
        if (step.pause) pause_one_second();
    }
    return {};
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    return exit_status(led_main());
}
