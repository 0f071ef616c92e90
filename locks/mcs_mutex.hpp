#pragma once
// mcs_mutex: the MCS queue lock (Mellor-Crummey and Scott, 1991), in the form
// whose queue node for the holder lives in the mutex itself. Waiters queue
// in arrival order, each spinning on a flag of its own cache line until its
// predecessor hands the mutex over, so a release touches one waiter's line
// instead of every waiter's. A reference kind: what local spinning saves.
//
// A philosopher holds two of these at once, so no node can be handed in
// through lock and unlock. Only a waiter needs a node of its own, and a
// thread waits for one mutex at a time: each thread has one waiting node, in
// a table of nodes named by 32-bit links. Once its wait ends, a waiter moves
// its successor's link into the mutex and its node is free again; from then
// on the mutex's own node stands for the holder in the queue.
//
//   tail_  the last in the queue: no_one (free), holder_node (held, nobody
//          queued behind the holder) or a waiter's link
//   next_  the link of the waiter queued right behind the holder, or no_one

#include <atomic>
#include <cstdint>

#include <boost/thread/exceptions.hpp>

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
inline constexpr std::uint32_t mcs_waiter_slots = 4096; // threads alive at once

// One thread's waiting node, on a cache line of its own: the thread spins on
// `granted` while its predecessor's line stays with the predecessor.
struct alignas(64) mcs_waiter {
    std::atomic<std::uint32_t> next{no_one};  // the waiter queued behind this one
    std::atomic<std::uint32_t> granted{0};    // set once, by the hand-over
    std::atomic<std::uint32_t> taken{0};      // the slot belongs to a live thread
};

inline mcs_waiter mcs_waiters[mcs_waiter_slots];

inline mcs_waiter& mcs_waiter_of(std::uint32_t link) noexcept { return mcs_waiters[link - first_waiter_link]; }

// The calling thread's slot in the table, taken on its first wait and given
// back when it ends.
class mcs_thread_slot {
public:
    mcs_thread_slot() : link_(claim()) {}
    ~mcs_thread_slot() { mcs_waiter_of(link_).taken.exchange(0); }
    mcs_thread_slot(mcs_thread_slot const&) = delete;
    mcs_thread_slot& operator=(mcs_thread_slot const&) = delete;

    std::uint32_t link() const noexcept { return link_; }

private:
    // thread_resource_error, as for any per-thread resource the system runs
    // out of, when every slot is taken.
    static std::uint32_t claim()
    {
        static std::atomic<std::uint32_t> hint{0};
        for (std::uint32_t tries = 0; tries < mcs_waiter_slots; ++tries) {
            std::uint32_t const slot = hint.fetch_add(1) % mcs_waiter_slots;
            std::uint32_t expected = 0;
            if (mcs_waiters[slot].taken.compare_exchange_strong(expected, 1))
                return slot + first_waiter_link;
        }
        throw boost::thread_resource_error();
    }

    std::uint32_t link_;
};

FORKBENCH_SLOW_PATH inline std::uint32_t my_mcs_link()
{
    thread_local mcs_thread_slot slot;
    return slot.link();
}

} // namespace detail

class mcs_mutex {
public:
    constexpr mcs_mutex() noexcept = default;
    mcs_mutex(mcs_mutex const&) = delete;
    mcs_mutex& operator=(mcs_mutex const&) = delete;

    // Acquiring step: a free mutex becomes held with nobody queued.
    FORKBENCH_HOT_PATH void lock()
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

    FORKBENCH_SLOW_PATH void lock_slow()
    {
        std::uint32_t const me = detail::my_mcs_link();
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
