#include "command_window.hpp"

#include <utility>

void CommandWindow::sent(PanelId panel)
{
    std::lock_guard lock(mutex_);
    ++slot(panel).in_flight;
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
    if (waker) rt::notify(waker);
}

bool CommandWindow::has_room(PanelId panel)
{
    std::lock_guard lock(mutex_);
    return slot(panel).in_flight < SIZE;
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
