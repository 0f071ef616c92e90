#pragma once
// The settings of one deliverable, passed by its build as FORKBENCH_*
// definitions. Everything else reads them from here.

#include <cstddef>
#include <cstdint>

#include "harness/chopstick.hpp"

// The lock kind, named by the build from its table of kinds: the header, the
// class, and whether a static mutex of it is ready as all-zero storage before
// any start-up code runs (constinit; the sleeping kinds) or needs its start-up
// initialiser (a critical section; the library's mutex where it is not
// constexpr, as on MinGW-w64; a user's kind): main starts every thread that
// uses it.
#if !defined(FORKBENCH_LOCK_HEADER) || !defined(FORKBENCH_LOCK_CLASS) || !defined(FORKBENCH_LOCK_CONSTANT_INIT)
#error "the build must define FORKBENCH_LOCK_HEADER, FORKBENCH_LOCK_CLASS and FORKBENCH_LOCK_CONSTANT_INIT"
#endif
#include FORKBENCH_LOCK_HEADER
#include "locks/lock_contract.hpp"
#if FORKBENCH_LOCK_CONSTANT_INIT
#define FORKBENCH_STATIC_MUTEX_INIT constinit
#else
#define FORKBENCH_STATIC_MUTEX_INIT
#endif

#if !defined(FORKBENCH_YIELD) || !defined(FORKBENCH_PHILOSOPHERS) || !defined(FORKBENCH_PADDING) \
    || !defined(FORKBENCH_MEALS)
#error "the build must define FORKBENCH_YIELD, FORKBENCH_PHILOSOPHERS, FORKBENCH_PADDING and FORKBENCH_MEALS"
#endif

namespace forkbench {

using mutex_type = FORKBENCH_LOCK_CLASS;
static_assert(meets_lock_contract<mutex_type>());

inline constexpr bool yield_between_attempts = FORKBENCH_YIELD != 0;
inline constexpr std::uint32_t philosopher_count = FORKBENCH_PHILOSOPHERS;
inline constexpr std::size_t chopstick_padding = FORKBENCH_PADDING;
inline constexpr std::uint32_t meal_count = FORKBENCH_MEALS;

using Chopstick = basic_chopstick<mutex_type, chopstick_padding>;

static_assert(philosopher_count >= 2, "a philosopher needs two different chopsticks");
// In a 32-bit program a chopstick has no holes: a sleeping kind's two words
// and the generator are 12 bytes, so more than five packed chopsticks share a
// 64-byte line.
static_assert(sizeof(void*) != 4 || sizeof(Chopstick) == sizeof(mutex_type) + sizeof(lcg_rand) + chopstick_padding,
              "the 32-bit chopstick is its fields back to back");

} // namespace forkbench
