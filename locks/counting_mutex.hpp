#pragma once
// counting_mutex: a lock flag and a count of every claim (holder and
// waiters) in one word, sleeping on a lazily created wake_event.
//
//   bit 31      locked_bit   set while a thread holds the mutex
//   bits 0..30  claim count  holder plus registered waiters
//
// Taking a free mutex is one compare-and-swap. An unlock that leaves any
// claim behind signals the event. Not fair: a newcomer may take a free mutex
// ahead of a woken waiter, which then sleeps again, still counted.

#include <cstdint>

#include <boost/thread/thread_time.hpp>

#include "locks/hot_path.hpp"
#include "locks/lock_contract.hpp"
#include "locks/lock_word.hpp"
#include "locks/registered_waiter.hpp"
#include "locks/wake_event.hpp"
#include "platform/assertion.hpp"

namespace forkbench {

template <class Events = platform::event_api>
class basic_counting_mutex {
public:
    constexpr basic_counting_mutex() noexcept = default;
    ~basic_counting_mutex() { wake_event_.close(); }
    basic_counting_mutex(basic_counting_mutex const&) = delete;
    basic_counting_mutex& operator=(basic_counting_mutex const&) = delete;

    // Takes the mutex if it is free, counting the caller's claim; never waits.
    FORKBENCH_HOT_PATH bool try_lock() noexcept
    {
        std::uint32_t expected = seed(lock_word_) & ~locked_bit;
        for (;;) {
            // Acquiring step: sets locked_bit and adds the caller's claim.
            if (compare_and_swap(lock_word_, expected, (expected + 1) | locked_bit))
                return true;
            if (expected & locked_bit)
                return false;
        }
    }

    // Takes the mutex, sleeping on the wake event until `until` if need be.
    // False when the wait ended without a signal; the claim is then withdrawn.
    FORKBENCH_HOT_PATH bool timed_lock(deadline const& until)
    {
        // Register: one more claim, and locked_bit set whether or not it was.
        std::uint32_t old = seed(lock_word_);
        while (!compare_and_swap(lock_word_, old, (old + 1) | locked_bit)) {
        }
        if (!(old & locked_bit)) [[likely]]
            return true;
        return timed_lock_slow(old, until);
    }

    FORKBENCH_HOT_PATH void lock() { FORKBENCH_ASSERT(timed_lock(::boost::detail::get_system_time_sentinel())); }

    FORKBENCH_HOT_PATH void unlock()
    {
        // Releasing step: clears locked_bit and drops the holder's claim at once.
        std::uint32_t const old = fetch_and_add(lock_word_, 0x7FFFFFFFu);
        if (as_signed(old) > as_signed(0x80000001u)) [[unlikely]]
            unlock_slow();
    }

private:
    friend struct detail::lock_word_access;

    // A registered waiter, `old` being the word its registration replaced.
    FORKBENCH_SLOW_PATH bool timed_lock_slow(std::uint32_t old, deadline const& until)
    {
        detail::registered_waiter<Events> waiter(lock_word_, wake_event_);

        std::uint32_t expected = old + 1;
        for (;;) {
            expected -= 0x80000001u; // the word once the holder has unlocked
            if (!waiter.sleep(until))
                return false;
            for (;;) {
                // Acquiring step: the caller's claim is already counted.
                if (compare_and_swap(lock_word_, expected, expected | locked_bit))
                    return true;
                if (expected & locked_bit)
                    break; // taken again before us, or a stale wake-up: sleep on
            }
        }
    }

    // Another claim remains after the release: wake one sleeper.
    FORKBENCH_SLOW_PATH void unlock_slow() { wake_event_.signal(); }

    lock_word_t lock_word_{0};
    basic_wake_event<Events> wake_event_;
};

using counting_mutex = basic_counting_mutex<>;

static_assert(lockable<counting_mutex>);
static_assert(std::is_standard_layout_v<counting_mutex>);
static_assert(sizeof(counting_mutex) == 2 * sizeof(void*), "lock word, then the event slot");

} // namespace forkbench
