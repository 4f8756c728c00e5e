/*
 * Counts, per panel and under one mutex, the LED commands in flight, and keeps at most one waker
 * for each panel. wake_on_room arms that waker; taken fires it once the count drops below SIZE.
 */
#include "command_window.hpp"

#include <utility>

void CommandWindow::sent(PanelId panel, std::size_t count)
{
    std::lock_guard lock(mutex_);
    slot(panel).in_flight += count;
}

void CommandWindow::taken(PanelId panel, std::size_t count)
{
    rt::NotifierPtr waker;
    {
        std::lock_guard lock(mutex_);
        Slot& s = slot(panel);
        s.in_flight -= count;
        if (s.in_flight < SIZE) waker = std::move(s.waker);
    }
    // Notified after the lock is released, so the woken link can call back in without waiting on
    // the mutex.
    if (waker) rt::notify(waker);
}

std::size_t CommandWindow::room(PanelId panel)
{
    std::lock_guard lock(mutex_);
    const std::size_t in_flight = slot(panel).in_flight;
    return in_flight < SIZE ? SIZE - in_flight : 0;
}

bool CommandWindow::wake_on_room(PanelId panel, const rt::NotifierPtr& notifier)
{
    std::lock_guard lock(mutex_);
    Slot& s = slot(panel);
    if (s.in_flight < SIZE) return false;
    s.waker = notifier;
    return true;
}

void CommandWindow::cancel_wake(PanelId panel)
{
    std::lock_guard lock(mutex_);
    slot(panel).waker.reset();
}
