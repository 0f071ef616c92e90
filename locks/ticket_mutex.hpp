#pragma once
// ticket_mutex: the ticket lock (Mellor-Crummey and Scott, 1991). A thread
// draws the next ticket and waits until the counter being served reaches it,
// so the mutex is handed over in strict first-come order. A reference kind:
// the fairest of them, and, because the next in line cannot be skipped, the
// one that suffers most when that thread is preempted.
//
//   next_ticket_  the ticket the next arrival draws
//   now_serving_  the ticket that holds, or may take, the mutex
//
// Free exactly when the two are equal; both count modulo 2^32, which is far
// more threads than can ever wait at once.

#include <atomic>
#include <cstdint>

#include "locks/hot_path.hpp"
#include "locks/lock_contract.hpp"
#include "locks/spin_wait.hpp"

namespace forkbench {

namespace detail {
// Defined only where a test reads a reference kind's state; the kinds befriend it.
struct state_access;
} // namespace detail

class ticket_mutex {
public:
    constexpr ticket_mutex() noexcept = default;
    ticket_mutex(ticket_mutex const&) = delete;
    ticket_mutex& operator=(ticket_mutex const&) = delete;

    // Draws a ticket (the fetch-and-add is the place in the queue); the
    // acquire load that sees it served is the acquiring step.
    FORKBENCH_HOT_PATH void lock() noexcept
    {
        std::uint32_t const mine = next_ticket_.fetch_add(1);
        if (now_serving_.load(std::memory_order_acquire) == mine) [[likely]]
            return;
        lock_slow(mine);
    }

    // Takes a ticket only if it would be served at once: the compare-and-swap
    // succeeds only while no ticket beyond the one being served was drawn,
    // and that one cannot be served twice, so nobody holds the mutex.
    FORKBENCH_HOT_PATH bool try_lock() noexcept
    {
        std::uint32_t serving = now_serving_.load(std::memory_order_acquire);
        return next_ticket_.compare_exchange_strong(serving, serving + 1);
    }

    // Releasing step: serves the next ticket.
    FORKBENCH_HOT_PATH void unlock() noexcept { now_serving_.fetch_add(1); }

private:
    friend struct detail::state_access;

    FORKBENCH_SLOW_PATH void lock_slow(std::uint32_t mine) noexcept
    {
        for (detail::spin_wait wait; now_serving_.load(std::memory_order_acquire) != mine;)
            wait.once();
    }

    std::atomic<std::uint32_t> next_ticket_{0};
    std::atomic<std::uint32_t> now_serving_{0};
};

static_assert(lockable<ticket_mutex>);
static_assert(std::is_standard_layout_v<ticket_mutex>);
static_assert(sizeof(ticket_mutex) == 8, "two 32-bit counters");

} // namespace forkbench
