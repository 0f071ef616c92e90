#pragma once
// The settings of one deliverable, passed by its build as FORKBENCH_*
// definitions. Everything else reads them from here.

#include <cstddef>
#include <cstdint>

#include "harness/chopstick.hpp"

// Each kind: its header, its mutex, and how a static one is initialised. The
// sleeping kinds are ready as all-zero static storage before any start-up
// code runs (constinit); a critical section needs its start-up initialiser.
#if defined(FORKBENCH_LOCK_KIND_COUNT)
#include "locks/counting_mutex.hpp"
#define FORKBENCH_MUTEX counting_mutex
#define FORKBENCH_STATIC_MUTEX_INIT constinit
#elif defined(FORKBENCH_LOCK_KIND_BTS)
#include "locks/bts_mutex.hpp"
#define FORKBENCH_MUTEX bts_mutex
#define FORKBENCH_STATIC_MUTEX_INIT constinit
#elif defined(FORKBENCH_LOCK_KIND_CS)
#include "locks/cs_mutex.hpp"
#define FORKBENCH_MUTEX cs_mutex
#define FORKBENCH_STATIC_MUTEX_INIT
#elif defined(FORKBENCH_LOCK_KIND_STD)
// Constant-initialised where the library's mutex allows it (glibc), else by
// a start-up initialiser (MinGW-w64): main starts every thread that uses it.
#include "locks/std_mutex.hpp"
#define FORKBENCH_MUTEX std_mutex
#define FORKBENCH_STATIC_MUTEX_INIT
#else
#error "the build names no lock kind (FORKBENCH_LOCK_KIND_COUNT, _BTS, _CS or _STD)"
#endif

#if !defined(FORKBENCH_YIELD) || !defined(FORKBENCH_PHILOSOPHERS) || !defined(FORKBENCH_PADDING) \
    || !defined(FORKBENCH_MEALS)
#error "the build must define FORKBENCH_YIELD, FORKBENCH_PHILOSOPHERS, FORKBENCH_PADDING and FORKBENCH_MEALS"
#endif

namespace forkbench {

using mutex_type = FORKBENCH_MUTEX;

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
