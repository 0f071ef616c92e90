#pragma once
// ttas_mutex: test-and-test-and-set with bounded exponential backoff
// (Anderson, 1990). A waiter reads the word until it looks free, so that it
// spins in its own cache, and only then tries to take it; after each failed
// try it backs off for twice as long as before, up to a bound, so that a
// release is not met by every waiter at once. A reference kind: the
// simplest spinning design, tuned. Not fair.
//
//   word_  0 free, 1 held

#include <atomic>
#include <cstdint>

#include "locks/hot_path.hpp"
#include "locks/lock_contract.hpp"
#include "locks/spin_wait.hpp"

namespace forkbench {

class ttas_mutex {
public:
    // Pauses after the first failed try, and the bound of the doubling.
    static constexpr std::uint32_t first_backoff = 4;
    static constexpr std::uint32_t backoff_limit = 1024;

    constexpr ttas_mutex() noexcept = default;
    ttas_mutex(ttas_mutex const&) = delete;
    ttas_mutex& operator=(ttas_mutex const&) = delete;

    // Acquiring step: the exchange that finds the word free.
    FORKBENCH_HOT_PATH void lock() noexcept
    {
        if (word_.exchange(1) == 0) [[likely]]
            return;
        lock_slow();
    }

    // The test first: a held word is not written, so a failing try does not
    // take its cache line away from the holder.
    FORKBENCH_HOT_PATH bool try_lock() noexcept
    {
        return word_.load(std::memory_order_relaxed) == 0 && word_.exchange(1) == 0;
    }

    // Releasing step.
    FORKBENCH_HOT_PATH void unlock() noexcept { word_.exchange(0); }

private:
    FORKBENCH_SLOW_PATH void lock_slow() noexcept
    {
        detail::spin_wait wait;
        for (std::uint32_t backoff = first_backoff;; backoff = backoff < backoff_limit ? 2 * backoff : backoff) {
            while (word_.load(std::memory_order_relaxed) != 0)
                wait.once();
            if (word_.exchange(1) == 0)
                return;
            // Lost the race for a release: keep off the word for a while. At
            // the bound the waiter yields instead, as a preempted holder needs.
            if (backoff < backoff_limit) {
                for (std::uint32_t i = 0; i < backoff; ++i)
                    detail::cpu_pause();
            } else {
                detail::yield_time_slice();
            }
        }
    }

    std::atomic<std::uint32_t> word_{0};
};

static_assert(lockable<ttas_mutex>);
static_assert(std::is_standard_layout_v<ttas_mutex>);
static_assert(sizeof(ttas_mutex) == 4, "one 32-bit word");

} // namespace forkbench
