#pragma once
// Waiting on several sources. Each wait polls the branches from a randomly drawn one,
// then in listed order; the first ready branch is taken. Polling takes only from the
// branch that is ready, so a branch not taken loses nothing.
//
// A source has: bool poll() (take if ready), void arm(const NotifierPtr&) (notify when
// it may have become ready; at once if it already is) and void disarm().
//
// Each branch is named by an enumerator of the wait's own enum, whose values follow the
// listed order from 0; the wait yields the name of the branch taken, so a branch moved
// in the list without its name does not compile:
//
//     enum class Wake { Key, Tick };
//     switch (co_await rt::select(rt::branch<Wake::Key>(key), rt::branch<Wake::Tick>(tick))) {
//     case Wake::Key: ...
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "notifier.hpp"

namespace rt {

std::size_t random_index(std::size_t count);

template <auto Name, class Source>
struct Branch {
    Source& source;
};

template <auto Name, class Source>
Branch<Name, Source> branch(Source& source)
{
    return {source};
}

namespace detail {

template <class Tuple, std::size_t... I>
bool poll_at(Tuple& sources, std::size_t index, std::index_sequence<I...>)
{
    bool ready = false;
    ((I == index ? (ready = std::get<I>(sources).poll(), 0) : 0), ...);
    return ready;
}

template <class... S>
struct Armed {
    std::tuple<S&...>& sources;
    ~Armed() { std::apply([](auto&... s) { (s.disarm(), ...); }, sources); }
};

// The position of the source taken.
template <class... S>
boost::asio::awaitable<std::size_t> first_ready(S&... s)
{
    constexpr std::size_t count = sizeof...(S);
    std::tuple<S&...> sources(s...);
    NotifierPtr notifier;
    for (;;) {
        const std::size_t first = random_index(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t index = (first + i) % count;
            if (poll_at(sources, index, std::index_sequence_for<S...>{})) co_return index;
        }
        if (!notifier) notifier = co_await make_notifier();
        Armed<S...> armed{sources};
        std::apply([&](auto&... each) { (each.arm(notifier), ...); }, sources);
        co_await notified(notifier);
    }
}

template <auto... Names>
using NameOf = std::tuple_element_t<0, std::tuple<decltype(Names)...>>;

template <auto... Names>
constexpr bool in_listed_order()
{
    std::size_t position = 0;
    return ((static_cast<std::size_t>(Names) == position++) && ...);
}

} // namespace detail

template <auto... Names, class... Sources>
boost::asio::awaitable<detail::NameOf<Names...>> select(Branch<Names, Sources>... branches)
{
    using Name = detail::NameOf<Names...>;
    static_assert(std::is_enum_v<Name> && (std::is_same_v<decltype(Names), Name> && ...),
                  "the branches of a wait are named by one enum");
    static_assert(detail::in_listed_order<Names...>(), "the branches are listed in the order of their names");
    co_return static_cast<Name>(co_await detail::first_ready(branches.source...));
}

// Waits for one source alone, taking from it as a select would.
template <class Source>
boost::asio::awaitable<void> until_ready(Source& source)
{
    co_await detail::first_ready(source);
}

} // namespace rt
