#pragma once
// mcs_mutex: the MCS queue lock (Mellor-Crummey and Scott, 1991), in the form
// whose queue node for the holder lives in the mutex itself. Waiters queue
// in arrival order, each spinning on a flag of its own cache line until its
// predecessor hands the mutex over, so a release touches one waiter's line
// instead of every waiter's. A reference kind: what local spinning saves.
//
// A philosopher holds two of these at once, so no node can be handed in
// through lock and unlock. Only a waiter needs a node of its own: a waiter
// takes one from a table of nodes named by 32-bit links, and once its wait
// ends it moves its successor's link into the mutex and gives the node back;
// from then on the mutex's own node stands for the holder in the queue. A
// thread starts its search at a node its stack's address picks, so that it
// finds the same one, still in its cache, wait after wait; nothing is kept
// per thread, so nothing is left to clean up when a thread ends.
//
//   tail_  the last in the queue: no_one (free), holder_node (held, nobody
//          queued behind the holder) or a waiter's link
//   next_  the link of the waiter queued right behind the holder, or no_one

#include <atomic>
#include <cstdint>

#include "locks/hot_path.hpp"
#include "locks/lock_contract.hpp"
#include "locks/spin_wait.hpp"

namespace forkbench {

namespace detail {

// Defined only where a test reads a reference kind's state; the kinds befriend it.
struct state_access;

inline constexpr std::uint32_t no_one = 0;
inline constexpr std::uint32_t holder_node = 1; // the mutex's own node
inline constexpr std::uint32_t first_waiter_link = 2;
inline constexpr std::uint32_t mcs_waiter_slots = 4096; // waiters at once before more wait for a node

// A waiting node, on a cache line of its own: its waiter spins on `granted`
// while its predecessor's line stays with the predecessor.
struct alignas(64) mcs_waiter {
    std::atomic<std::uint32_t> next{no_one};  // the waiter queued behind this one
    std::atomic<std::uint32_t> granted{0};    // set once, by the hand-over
    std::atomic<std::uint32_t> taken{0};      // a waiter holds this node
};

inline mcs_waiter mcs_waiters[mcs_waiter_slots];

inline mcs_waiter& mcs_waiter_of(std::uint32_t link) noexcept { return mcs_waiters[link - first_waiter_link]; }

// Takes a free node for one wait, searching the table once round; no_one
// when every node is taken (more waiters at once than nodes).
FORKBENCH_SLOW_PATH inline std::uint32_t take_mcs_waiter() noexcept
{
    char here;
    auto const page = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&here) >> 12);
    std::uint32_t const start = page * 2654435761u % mcs_waiter_slots; // stacks far apart start far apart
    for (std::uint32_t i = 0; i < mcs_waiter_slots; ++i) {
        std::uint32_t const slot = (start + i) % mcs_waiter_slots;
        std::atomic<std::uint32_t>& taken = mcs_waiters[slot].taken;
        std::uint32_t expected = 0;
        if (taken.load(std::memory_order_relaxed) == 0 && taken.compare_exchange_strong(expected, 1))
            return slot + first_waiter_link;
    }
    return no_one;
}

// Gives a node back once nothing will touch it again: its waiter holds the
// mutex and has moved its successor's link out of it.
inline void give_back_mcs_waiter(std::uint32_t link) noexcept { mcs_waiter_of(link).taken.exchange(0); }

} // namespace detail

class mcs_mutex {
public:
    constexpr mcs_mutex() noexcept = default;
    mcs_mutex(mcs_mutex const&) = delete;
    mcs_mutex& operator=(mcs_mutex const&) = delete;

    // Acquiring step: a free mutex becomes held with nobody queued.
    FORKBENCH_HOT_PATH void lock() noexcept
    {
        if (!try_lock()) [[unlikely]]
            lock_slow();
    }

    FORKBENCH_HOT_PATH bool try_lock() noexcept
    {
        std::uint32_t expected = detail::no_one;
        return tail_.compare_exchange_strong(expected, detail::holder_node);
    }

    // Releasing step, with nobody queued: held back to free. The compare-and-
    // swap fails when a waiter has just queued, before it could link itself.
    FORKBENCH_HOT_PATH void unlock() noexcept
    {
        if (next_.load(std::memory_order_acquire) == detail::no_one) {
            std::uint32_t expected = detail::holder_node;
            if (tail_.compare_exchange_strong(expected, detail::no_one)) [[likely]]
                return;
        }
        unlock_slow();
    }

private:
    friend struct detail::state_access;

    // Without a node a thread cannot queue, and the nodes may all be held by
    // waiters for a mutex this thread holds (a holder of two mutexes): so
    // while it waits for a node it also takes the mutex if it is freed.
    FORKBENCH_SLOW_PATH void lock_slow() noexcept
    {
        std::uint32_t me;
        for (detail::spin_wait wait; (me = detail::take_mcs_waiter()) == detail::no_one; wait.once())
            if (try_lock())
                return;
        wait_in_queue(me);
        detail::give_back_mcs_waiter(me);
    }

    // Returns holding the mutex, with nothing left pointing at `me`.
    void wait_in_queue(std::uint32_t me) noexcept
    {
        detail::mcs_waiter& node = detail::mcs_waiter_of(me);
        detail::spin_wait wait;
        for (;;) {
            std::uint32_t last = tail_.load(std::memory_order_acquire);
            if (last == detail::no_one) {
                if (tail_.compare_exchange_strong(last, detail::holder_node))
                    return; // freed meanwhile
                continue;
            }
            // Made ready before the compare-and-swap publishes it.
            node.next.exchange(detail::no_one);
            node.granted.exchange(0);
            if (!tail_.compare_exchange_strong(last, me)) {
                wait.once();
                continue;
            }
            // Queued: link behind the predecessor, whose release reads it.
            (last == detail::holder_node ? next_ : detail::mcs_waiter_of(last).next).exchange(me);
            while (node.granted.load(std::memory_order_acquire) == 0)
                wait.once();
            // Holding. Move the successor's link into the mutex's node, or,
            // with none, make the mutex's node the last again.
            std::uint32_t successor = node.next.load(std::memory_order_acquire);
            if (successor == detail::no_one) {
                next_.exchange(detail::no_one);
                std::uint32_t expected = me;
                if (tail_.compare_exchange_strong(expected, detail::holder_node))
                    return;
                // One queued behind this node and has yet to link itself.
                while ((successor = node.next.load(std::memory_order_acquire)) == detail::no_one)
                    wait.once();
            }
            next_.exchange(successor);
            return;
        }
    }

    // A waiter is queued behind the holder: wait for its link if it has yet
    // to write it, then hand the mutex over. The exchange on the waiter's
    // flag is the release, and this unlock's last touch of either node.
    FORKBENCH_SLOW_PATH void unlock_slow() noexcept
    {
        detail::spin_wait wait;
        std::uint32_t successor;
        while ((successor = next_.load(std::memory_order_acquire)) == detail::no_one)
            wait.once();
        detail::mcs_waiter_of(successor).granted.exchange(1);
    }

    std::atomic<std::uint32_t> tail_{detail::no_one};
    std::atomic<std::uint32_t> next_{detail::no_one};
};

static_assert(lockable<mcs_mutex>);
static_assert(std::is_standard_layout_v<mcs_mutex>);
static_assert(sizeof(mcs_mutex) == 8, "the queue's tail and the holder's node");

} // namespace forkbench
