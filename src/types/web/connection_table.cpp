#include "web/connection_table.hpp"

#include <algorithm>

ConnectionTable::Place::~Place()
{
    std::lock_guard lock(table_.mutex_);
    if (!evicted_)
        table_.entries_.erase(entry_);
}

bool ConnectionTable::Place::begin_request()
{
    std::lock_guard lock(table_.mutex_);
    if (evicted_)
        return false;
    entry_->idle = false;
    return true;
}

void ConnectionTable::Place::end_request()
{
    std::lock_guard lock(table_.mutex_);
    if (evicted_)
        return;
    entry_->idle = true;
    table_.entries_.splice(table_.entries_.end(), table_.entries_, entry_);
}

std::unique_ptr<ConnectionTable::Place> ConnectionTable::admit(std::function<void()> close)
{
    std::function<void()> close_evicted;
    std::unique_ptr<Place> place;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= capacity_) {
            auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.idle; });
            if (oldest == entries_.end())
                return nullptr;
            oldest->place->evicted_ = true;
            close_evicted = std::move(oldest->close);
            entries_.erase(oldest);
        }
        auto entry = entries_.insert(entries_.end(), Entry{nullptr, std::move(close)});
        place.reset(new Place(*this, entry));
        entry->place = place.get();
    }
    if (close_evicted)
        close_evicted();
    return place;
}
