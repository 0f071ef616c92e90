#pragma once
// Seating at a round table of `count` philosophers, numbered from 1: each
// chopstick is the left one of one philosopher and the right one of the next.

#include <cstdint>

namespace forkbench {

constexpr std::uint32_t left_chopstick(std::uint32_t number, std::uint32_t /*count*/) noexcept
{
    return number - 1;
}

constexpr std::uint32_t right_chopstick(std::uint32_t number, std::uint32_t count) noexcept
{
    return number % count;
}

} // namespace forkbench
