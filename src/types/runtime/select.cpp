/*
 * Draws select's random starting branch from a per-thread seeded engine.
 */
#include "select.hpp"

#include <random>

namespace rt {

std::size_t random_index(std::size_t count)
{
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

} // namespace rt
