#pragma once
// How far each link may read ahead of the LED task. A destination can send LED commands far
// faster than they can be written; once a panel has SIZE of them on their way, its link reads
// no further until the LED task has taken some, so TCP holds the destination back instead of
// the daemon's queues growing.
#include <array>
#include <cstddef>
#include <mutex>

#include "messages.hpp"
#include "runtime/notifier.hpp"

class CommandWindow {
public:
    // A burst waits for one LED write per SIZE commands: at 6 bytes each, a full window is
    // about 100 KiB, and the LED task takes it in one go.
    static constexpr std::size_t SIZE = 16384;

    // The link: `count` more commands on their way to the LEDs, counted before they are sent.
    void sent(PanelId panel, std::size_t count);
    // The LED task: `count` of the panel's commands taken; wakes the panel's link if it waits.
    void taken(PanelId panel, std::size_t count);
    // How many more commands the panel's link may send; only the LED task makes it grow.
    std::size_t room(PanelId panel);
    bool has_room(PanelId panel) { return room(panel) > 0; }

    // For the link's wait: wakes `notifier` once the panel has room again; false, arming
    // nothing, when it has room now.
    bool wake_on_room(PanelId panel, const rt::NotifierPtr& notifier);
    void cancel_wake(PanelId panel);

private:
    struct Slot {
        std::size_t in_flight = 0;
        rt::NotifierPtr waker;
    };
    Slot& slot(PanelId panel) { return slots_[static_cast<std::size_t>(panel)]; }

    std::mutex mutex_;
    std::array<Slot, 2> slots_;
};
