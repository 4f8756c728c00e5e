#pragma once
// Waiting on several sources. Each wait polls the branches from a randomly drawn one,
// then in listed order; the first ready branch is taken. Polling takes only from the
// branch that is ready, so a branch not taken loses nothing.
//
// A branch has: bool poll() (take if ready), void arm(const NotifierPtr&) (notify when
// it may have become ready; at once if it already is) and void disarm().
#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "notifier.hpp"

namespace rt {

std::size_t random_index(std::size_t count);

namespace detail {

template <class Tuple, std::size_t... I>
bool poll_at(Tuple& branches, std::size_t index, std::index_sequence<I...>)
{
    bool ready = false;
    ((I == index ? (ready = std::get<I>(branches).poll(), 0) : 0), ...);
    return ready;
}

template <class... B>
struct Armed {
    std::tuple<B&...>& branches;
    ~Armed() { std::apply([](auto&... b) { (b.disarm(), ...); }, branches); }
};

} // namespace detail

template <class... B>
boost::asio::awaitable<std::size_t> select(B&... b)
{
    constexpr std::size_t count = sizeof...(B);
    std::tuple<B&...> branches(b...);
    NotifierPtr notifier;
    for (;;) {
        const std::size_t first = random_index(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t index = (first + i) % count;
            if (detail::poll_at(branches, index, std::index_sequence_for<B...>{})) co_return index;
        }
        if (!notifier) notifier = co_await make_notifier();
        detail::Armed<B...> armed{branches};
        std::apply([&](auto&... each) { (each.arm(notifier), ...); }, branches);
        co_await notifier->wait();
    }
}

} // namespace rt
