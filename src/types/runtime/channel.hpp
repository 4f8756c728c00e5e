#pragma once
// First-in-first-out channels with one receiver and any number of sender handles.
// Unbounded sends never wait and fail only once the receiver is gone. A receive reports
// "closed" only when every sender is gone and the queue is drained.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "notifier.hpp"

namespace rt {

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::deque<T> queue;
    std::size_t capacity; // 0: unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
    NotifierPtr receiver_waker;
    NotifierPtr sender_waker;
};

} // namespace detail

enum class TryRecv { Value, Empty, Closed };

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_)
    {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept
    {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Unbounded channels only: queues the value; false when the receiver is gone.
    bool send(T value) const
    {
        NotifierPtr waker;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
            waker = state_->receiver_waker;
        }
        notify(waker);
        return true;
    }

    // Waits while a bounded channel is full (one waiting sender at a time); false when
    // the receiver is gone.
    boost::asio::awaitable<bool> send_wait(T value) const
    {
        NotifierPtr notifier;
        for (;;) {
            NotifierPtr waker;
            bool queued = false;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive) co_return false;
                if (state_->capacity == 0 || state_->queue.size() < state_->capacity) {
                    state_->queue.push_back(std::move(value));
                    waker = state_->receiver_waker;
                    queued = true;
                } else if (notifier) {
                    state_->sender_waker = notifier;
                }
            }
            if (queued) {
                notify(waker);
                co_return true;
            }
            if (!notifier) {
                notifier = co_await make_notifier();
                continue;
            }
            co_await notified(notifier);
        }
    }

    // Drops this handle now, as its destruction would.
    void release()
    {
        if (!state_) return;
        NotifierPtr waker;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) waker = state_->receiver_waker;
        }
        notify(waker);
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver()
    {
        if (!state_) return;
        NotifierPtr waker;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
            state_->receiver_waker.reset();
            waker = std::move(state_->sender_waker);
        }
        notify(waker);
    }

    TryRecv try_recv(std::optional<T>& out)
    {
        NotifierPtr waker;
        TryRecv result;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->queue.empty()) {
                out.emplace(std::move(state_->queue.front()));
                state_->queue.pop_front();
                waker = std::move(state_->sender_waker);
                result = TryRecv::Value;
            } else {
                result = state_->senders == 0 ? TryRecv::Closed : TryRecv::Empty;
            }
        }
        notify(waker);
        return result;
    }

    // The next value, or nullopt once the channel is closed and drained.
    boost::asio::awaitable<std::optional<T>> recv()
    {
        NotifierPtr notifier;
        for (;;) {
            std::optional<T> value;
            if (try_recv(value) != TryRecv::Empty) co_return value;
            if (!notifier) notifier = co_await make_notifier();
            arm_waker(notifier, true);
            co_await notified(notifier);
            disarm();
        }
    }

    // Select branch hooks: a closed, drained channel never wakes its waiter.
    void arm(const NotifierPtr& notifier) { arm_waker(notifier, false); }
    void disarm()
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_waker.reset();
    }

private:
    void arm_waker(const NotifierPtr& notifier, bool wake_on_close)
    {
        bool ready;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_waker = notifier;
            ready = !state_->queue.empty() || (wake_on_close && state_->senders == 0);
        }
        if (ready) notify(notifier);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel()
{
    auto state = std::make_shared<detail::ChannelState<T>>(0);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity)
{
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A select branch that takes the next value of a channel.
template <class T>
struct Recv {
    explicit Recv(Receiver<T>& receiver) : receiver(receiver) {}
    Receiver<T>& receiver;
    std::optional<T> value;

    bool poll()
    {
        value.reset();
        return receiver.try_recv(value) == TryRecv::Value;
    }
    void arm(const NotifierPtr& notifier) { receiver.arm(notifier); }
    void disarm() { receiver.disarm(); }
};

// A payload-free message.
struct Signal {};

} // namespace rt
