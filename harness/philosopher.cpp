/*
 * Binds the dining loop to the build's meal count and yield choice, with io_mutex guarding
 * std::cout.
 */
#include "harness/philosopher.hpp"

#include <iostream>

#include "harness/dine.hpp"

namespace forkbench {

std::uint32_t philosopher(std::int32_t number, Chopstick& left, Chopstick& right)
{
    return dine<meal_count, yield_between_attempts>(number, left, right, io_mutex, std::cout);
}

} // namespace forkbench
