/*
 * Every place is an Entry in one list, and held_ counts places per address; both are guarded by
 * mutex_. A Place reaches its entry through a list iterator, which erasing or splicing other
 * entries leaves valid. Eviction marks the victim's Place so that its later calls and its
 * destructor leave the already removed entry alone.
 */
#include "web/connection_table.hpp"

#include <algorithm>

ConnectionTable::Place::~Place()
{
    std::lock_guard lock(table_.mutex_);
    // An evicted entry was already erased in admit, so erasing it again would use a dead iterator.
    if (!evicted_)
        table_.remove(entry_);
}

bool ConnectionTable::Place::begin_request()
{
    std::lock_guard lock(table_.mutex_);
    if (evicted_)
        return false;
    entry_->idle = false;
    // The number rises with each request begun, so the smallest begun marks the request in
    // progress the longest.
    entry_->begun = ++table_.requests_begun_;
    return true;
}

void ConnectionTable::Place::end_request()
{
    std::lock_guard lock(table_.mutex_);
    if (evicted_)
        return;
    entry_->idle = true;
    // Moving to the back keeps idle entries ordered by when they became idle, so a search from the
    // front finds the longest idle one.
    table_.entries_.splice(table_.entries_.end(), table_.entries_, entry_);
}

std::unique_ptr<ConnectionTable::Place> ConnectionTable::admit(const std::string& peer, std::function<void()> close)
{
    std::function<void()> close_evicted;
    std::unique_ptr<Place> place;
    {
        std::lock_guard lock(mutex_);
        if (held(peer) >= share_ || entries_.size() >= capacity_) {
            Iterator victim = victim_for(peer);
            if (victim == entries_.end())
                return nullptr;
            victim->place->evicted_ = true;
            close_evicted = std::move(victim->close);
            remove(victim);
        }
        auto count = held_.try_emplace(peer, 0).first;
        ++count->second;
        auto entry = entries_.insert(entries_.end(), Entry{nullptr, std::move(close), count});
        place.reset(new Place(*this, entry));
        entry->place = place.get();
    }
    // Called outside the lock, since the evicted Place's destructor and requests take the same
    // non-recursive mutex.
    if (close_evicted)
        close_evicted();
    return place;
}

std::size_t ConnectionTable::held(const std::string& peer) const
{
    auto count = held_.find(peer);
    return count == held_.end() ? 0 : count->second;
}

// Of one peer's entries, or of all when none is named.
ConnectionTable::Iterator ConnectionTable::longest_idle(const std::string* peer)
{
    return std::find_if(entries_.begin(), entries_.end(),
                        [peer](const Entry& e) { return e.idle && (!peer || e.peer->first == *peer); });
}

ConnectionTable::Iterator ConnectionTable::longest_in_progress_of_the_largest(std::size_t newcomer_holds)
{
    std::size_t most = 0;
    for (const auto& [peer, count] : held_)
        most = std::max(most, count);
    // Example: the newcomer holds 1 and the most any address holds is 1, so nothing is taken and
    // the newcomer is turned away.
    if (most <= newcomer_holds)
        return entries_.end();
    Iterator chosen = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry)
        if (entry->peer->second == most && (chosen == entries_.end() || entry->begun < chosen->begun))
            chosen = entry;
    return chosen;
}

// Whose place a newcomer that finds no free one takes; none when it is turned away.
ConnectionTable::Iterator ConnectionTable::victim_for(const std::string& peer)
{
    if (held(peer) >= share_)
        return longest_idle(&peer);
    if (Iterator idle = longest_idle(nullptr); idle != entries_.end())
        return idle;
    return longest_in_progress_of_the_largest(held(peer));
}

void ConnectionTable::remove(Iterator entry)
{
    if (--entry->peer->second == 0)
        held_.erase(entry->peer);
    entries_.erase(entry);
}
