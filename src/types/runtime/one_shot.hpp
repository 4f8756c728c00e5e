#pragma once
// A one-shot result with one waiter: set once from any thread, it wakes the task armed on
// it. It is a select branch. A later set is refused and changes nothing, so a waiter may
// read the value without the lock once it has seen it set.
#include <mutex>
#include <optional>
#include <utility>

#include "notifier.hpp"

namespace rt {

template <class T>
class OneShot {
public:
    // False, and `value` dropped, when already set.
    bool set(T value)
    {
        NotifierPtr waiter;
        {
            std::lock_guard lock(mutex_);
            if (value_) return false;
            value_.emplace(std::move(value));
            waiter = waiter_;
        }
        notify(waiter);
        return true;
    }

    bool is_set() const
    {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

    // Only after is_set() (or poll()) returned true.
    T& value() { return *value_; }
    const T& value() const { return *value_; }

    // Select branch hooks.
    bool poll() const { return is_set(); }
    void arm(const NotifierPtr& notifier)
    {
        bool ready;
        {
            std::lock_guard lock(mutex_);
            waiter_ = notifier;
            ready = value_.has_value();
        }
        if (ready) notify(notifier);
    }
    void disarm()
    {
        std::lock_guard lock(mutex_);
        waiter_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
    NotifierPtr waiter_;
};

} // namespace rt
