#pragma once
// A value behind a mutex that breaks for good when a holder faults while holding it. A background
// thread holds it in the panel's class, so a panel thread never waits on a preempted idle one.
#include <exception>
#include <mutex>
#include <utility>

#include "fatal_fault.hpp"
#include "thread_class.hpp"

template <class T>
class Locked {
public:
    template <class... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...)
    {
    }

    // Exclusive access until destroyed. Never keep one across a suspension point: the
    // fault count it compares and its ceiling are per thread.
    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard()
        {
            // Destroyed by unwinding that started after it was taken: the holder faulted.
            if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
            owner_.mutex_.unlock();
        }

        T& operator*() const { return owner_.value_; }
        T* operator->() const { return &owner_.value_; }

    private:
        friend class Locked;
        // The ceiling is up before the mutex is taken and comes down after it is released.
        explicit Guard(Locked& owner) : owner_(owner), exceptions_(std::uncaught_exceptions())
        {
            owner_.mutex_.lock();
            if (owner_.poisoned_) {
                owner_.mutex_.unlock();
                throw FatalFault("mutex failed");
            }
        }

        thread_class::Ceiling ceiling_;
        Locked& owner_;
        int exceptions_;
    };

    // Blocks until free; a poisoned lock is the fatal fault "mutex failed".
    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    bool poisoned_ = false; // guarded by mutex_
    T value_;
};
