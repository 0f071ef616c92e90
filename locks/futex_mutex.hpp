#pragma once
// futex_mutex: the operating system's own sleeping lock, as a reference kind.
//
// On Linux, the three-state futex mutex of the futex literature (Drepper,
// "Futexes Are Tricky"): one 32-bit word,
//
//   0  free
//   1  held, and no thread sleeps on it
//   2  held, and threads may sleep on it
//
// An uncontended lock and unlock are one atomic instruction each and never
// enter the kernel; a waiter marks the word 2 before it sleeps, so the
// holder's unlock knows to wake one. A woken thread takes the mutex as 2, not
// 1: it cannot know whether others still sleep, and taking it as 1 would
// leave them unwoken.
//
// On Windows, the slim reader/writer lock in exclusive mode, which is the
// kernel's own answer to the same question. Not fair on either.

#include <atomic>
#include <cstdint>

#include "locks/hot_path.hpp"
#include "locks/lock_contract.hpp"

#if defined(_WIN32)
#include "platform/slim_lock_windows.hpp"
#else
#include "platform/futex_linux.hpp"
#endif

namespace forkbench {

namespace detail {
// Defined only where a test reads a reference kind's state; the kinds befriend it.
struct state_access;
} // namespace detail

#if defined(_WIN32)

class futex_mutex {
public:
    constexpr futex_mutex() noexcept = default;
    futex_mutex(futex_mutex const&) = delete;
    futex_mutex& operator=(futex_mutex const&) = delete;

    FORKBENCH_HOT_PATH void lock() noexcept { platform::enter(lock_); }
    FORKBENCH_HOT_PATH bool try_lock() noexcept { return platform::try_enter(lock_); }
    FORKBENCH_HOT_PATH void unlock() noexcept { platform::leave(lock_); }

private:
    platform::slim_lock lock_{};
};

static_assert(sizeof(futex_mutex) == sizeof(void*), "one slim lock");

#else

class futex_mutex {
public:
    static constexpr std::uint32_t free = 0, held = 1, held_with_sleepers = 2;

    constexpr futex_mutex() noexcept = default;
    futex_mutex(futex_mutex const&) = delete;
    futex_mutex& operator=(futex_mutex const&) = delete;

    // Acquiring step: free to held, when no other thread is about.
    FORKBENCH_HOT_PATH void lock() noexcept
    {
        std::uint32_t found = free;
        if (word_.compare_exchange_strong(found, held)) [[likely]]
            return;
        lock_slow(found);
    }

    FORKBENCH_HOT_PATH bool try_lock() noexcept
    {
        std::uint32_t found = free;
        return word_.compare_exchange_strong(found, held);
    }

    // Releasing step: one down. From held it is free and nobody sleeps;
    // from held_with_sleepers somebody may have to be woken.
    FORKBENCH_HOT_PATH void unlock() noexcept
    {
        if (word_.fetch_sub(1) != held) [[unlikely]]
            unlock_slow();
    }

private:
    friend struct detail::state_access;

    // The word was `found` (held, or held with sleepers) when the fast path tried.
    FORKBENCH_SLOW_PATH void lock_slow(std::uint32_t found) noexcept
    {
        // Mark the word before sleeping, so that the holder's unlock wakes
        // one; the exchange also takes the mutex if it was freed meanwhile
        // (found free), and then takes it as held_with_sleepers, since others
        // may sleep.
        if (found != held_with_sleepers)
            found = word_.exchange(held_with_sleepers);
        while (found != free) {
            platform::futex_wait(word_, held_with_sleepers);
            found = word_.exchange(held_with_sleepers);
        }
    }

    // The word was held_with_sleepers and is now held: free it, then wake one
    // sleeper, which takes it or marks it again.
    FORKBENCH_SLOW_PATH void unlock_slow() noexcept
    {
        word_.exchange(free);
        platform::futex_wake_one(word_);
    }

    std::atomic<std::uint32_t> word_{free};
};

static_assert(sizeof(futex_mutex) == 4, "one futex word");

#endif

static_assert(lockable<futex_mutex>);
static_assert(std::is_standard_layout_v<futex_mutex>);

} // namespace forkbench
