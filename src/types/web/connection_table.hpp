#pragma once
// The web server's places for connections. One peer address holds at most its share of them, so
// one client, however many connections it opens and keeps busy, leaves room for others. A
// newcomer first takes the place of an idle connection: its own address's longest idle one once
// the address holds its share, else, at the cap, the longest idle one of any address. At the cap
// with every connection inside a request, a newcomer whose address holds fewer places than the
// address holding the most takes the place of the request in progress the longest among those of
// the addresses holding the most. A request just begun goes last, so one that needs milliseconds
// is served however many addresses a host sends from. No place is taken from an address holding
// no more than the newcomer's, so addresses holding as many never trade places, and places change
// hands only as clients reconnect. Otherwise the newcomer is turned away.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class ConnectionTable {
    struct Entry;

public:
    ConnectionTable(std::size_t capacity, std::size_t share) : capacity_(capacity), share_(share) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // One connection's hold on its place, idle from the start; the place is free again once
    // this is destroyed.
    class Place {
    public:
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

        // A request has begun: from now on the connection keeps its place unless a newcomer of
        // a less represented address takes it. False when it has already been evicted and is
        // to close.
        bool begin_request();
        // The answer is out; the connection waits for its next request and may be evicted.
        void end_request();

    private:
        friend class ConnectionTable;
        Place(ConnectionTable& table, std::list<Entry>::iterator entry) : table_(table), entry_(entry) {}

        ConnectionTable& table_;
        std::list<Entry>::iterator entry_; // valid while not evicted
        bool evicted_ = false;             // guarded by the table's mutex
    };

    // A place for a new connection from `peer`, or null when it is turned away. The evicted
    // connection's `close` (given when it was admitted) is called here, on the admitting
    // thread, without the table's lock held.
    std::unique_ptr<Place> admit(const std::string& peer, std::function<void()> close);

private:
    struct Entry {
        Place* place;
        std::function<void()> close;
        std::map<std::string, std::size_t>::iterator peer;
        bool idle = true;
        std::uint64_t begun = 0; // order of the current request's beginning
    };
    using Iterator = std::list<Entry>::iterator;

    std::size_t held(const std::string& peer) const;
    Iterator longest_idle(const std::string* peer);
    Iterator longest_in_progress_of_the_largest(std::size_t newcomer_holds);
    Iterator victim_for(const std::string& peer);
    void remove(Iterator entry);

    const std::size_t capacity_;
    const std::size_t share_;
    std::mutex mutex_;
    // Idle entries stand in the order in which they became idle: each moves to the back then.
    std::list<Entry> entries_;
    std::map<std::string, std::size_t> held_; // places per peer address, none of them zero
    std::uint64_t requests_begun_ = 0;
};
