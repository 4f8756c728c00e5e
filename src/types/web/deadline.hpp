#pragma once
// A connection's time limit that is cheap to move. Moving it is a store: its timer is re-armed
// only when the limit moves earlier than the timer is set for, or when the timer fires before the
// limit, so a limit moved before every read and write costs no timer operation on most requests.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // `expire` runs on `executor` once the limit has passed; the owner's reads and writes and
    // every call below must run on that executor too (a connection's strand).
    Deadline(const boost::asio::any_io_executor& executor, std::function<void()> expire);
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline();

    void expires_after(Clock::duration limit);
    // `expire` is not called any more, and what it refers to may go.
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_; // shared with the timer's waits, which may end after this
};
