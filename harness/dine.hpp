#pragma once
// The philosopher's routine, bound to a table by its caller: announce, eat
// `Meals` meals with both chopsticks held at once, announce the end.

#include <cstdint>
#include <mutex>
#include <ostream>

#include "harness/lock_objects.hpp"
#include "harness/lock_pair.hpp"

namespace forkbench {

template <std::uint32_t Meals, bool YieldBetweenAttempts, class Yielder = thread_yield, class Mutex, class Chopstick>
std::uint32_t dine(std::int32_t number, Chopstick& left, Chopstick& right, Mutex& console, std::ostream& out)
{
    {
        scoped_guard<Mutex> guard(console);
        out << "Thread " << number << " starting\n";
    }
    for (std::uint32_t meals = Meals; meals != 0; --meals) {
        owning_lock<Mutex> left_lock(left.mutex, std::defer_lock);
        owning_lock<Mutex> right_lock(right.mutex, std::defer_lock);
        lock_pair<YieldBetweenAttempts, Yielder>(left_lock, right_lock);
        left.rng.next();
        right.rng.next();
    } // right_lock releases first, then left_lock
    {
        scoped_guard<Mutex> guard(console);
        out << "Thread " << number << " ending\n";
    }
    return 0;
}

} // namespace forkbench
