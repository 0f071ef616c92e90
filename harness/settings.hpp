#pragma once
// The settings of one deliverable, passed by its build as FORKBENCH_*
// definitions. Everything else reads them from here.

#include <cstddef>
#include <cstdint>

#include "harness/chopstick.hpp"

#if defined(FORKBENCH_LOCK_KIND_COUNT)
#include "locks/counting_mutex.hpp"
#elif defined(FORKBENCH_LOCK_KIND_BTS)
#include "locks/bts_mutex.hpp"
#elif defined(FORKBENCH_LOCK_KIND_CS)
#include "locks/cs_mutex.hpp"
#else
#error "the build names no lock kind (FORKBENCH_LOCK_KIND_COUNT, _BTS or _CS)"
#endif

#if !defined(FORKBENCH_YIELD) || !defined(FORKBENCH_PHILOSOPHERS) || !defined(FORKBENCH_PADDING) \
    || !defined(FORKBENCH_MEALS)
#error "the build must define FORKBENCH_YIELD, FORKBENCH_PHILOSOPHERS, FORKBENCH_PADDING and FORKBENCH_MEALS"
#endif

namespace forkbench {

#if defined(FORKBENCH_LOCK_KIND_COUNT)
using mutex_type = counting_mutex;
#elif defined(FORKBENCH_LOCK_KIND_BTS)
using mutex_type = bts_mutex;
#elif defined(FORKBENCH_LOCK_KIND_CS)
using mutex_type = cs_mutex;
#endif

inline constexpr bool yield_between_attempts = FORKBENCH_YIELD != 0;
inline constexpr std::uint32_t philosopher_count = FORKBENCH_PHILOSOPHERS;
inline constexpr std::size_t chopstick_padding = FORKBENCH_PADDING;
inline constexpr std::uint32_t meal_count = FORKBENCH_MEALS;

using Chopstick = basic_chopstick<mutex_type, chopstick_padding>;

static_assert(philosopher_count >= 2, "a philosopher needs two different chopsticks");

} // namespace forkbench
