#pragma once
// The web server's places for connections. At the cap, the connection that has been idle between
// requests the longest gives its place to a newcomer, so idle keep-alive connections cannot lock
// new clients out; only when every connection is inside a request is the newcomer turned away.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

class ConnectionTable {
    struct Entry;

public:
    explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // One connection's hold on its place, idle from the start; the place is free again once
    // this is destroyed.
    class Place {
    public:
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

        // A request has begun: from now on the connection keeps its place. False when it has
        // already been evicted and is to close.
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

    // A place for a new connection, or null when every place is held by a connection inside a
    // request. At the cap the longest idle connection is evicted: its `close` (given when it was
    // admitted) is called here, on the admitting thread, without the table's lock held.
    std::unique_ptr<Place> admit(std::function<void()> close);

private:
    struct Entry {
        Place* place;
        std::function<void()> close;
        bool idle = true;
    };

    std::size_t capacity_;
    std::mutex mutex_;
    // Idle entries stand in the order in which they became idle: each moves to the back then.
    std::list<Entry> entries_;
};
