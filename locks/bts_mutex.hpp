#pragma once
// bts_mutex: a lock bit taken by one bit-test-and-set, a count of waiters
// only, and a flag that keeps more than one wake-up from being outstanding.
//
//   bit 31      locked_bit        set while a thread holds the mutex
//   bit 30      wake_pending_bit  an unlock signalled; no woken waiter has acted yet
//   bits 0..29  waiter_count      registered waiters (the holder is not counted)
//
// Not fair: a newcomer may take a free mutex ahead of a woken waiter.

#include <cstdint>

#include <boost/thread/thread_time.hpp>

#include "locks/hot_path.hpp"
#include "locks/lock_contract.hpp"
#include "locks/lock_word.hpp"
#include "locks/registered_waiter.hpp"
#include "locks/thread_sanitizer.hpp"
#include "locks/wake_event.hpp"
#include "platform/assertion.hpp"

namespace forkbench {

inline constexpr std::uint32_t wake_pending_bit = 0x40000000u;
inline constexpr std::uint32_t waiter_count_mask = 0x3FFFFFFFu;

// Atomically sets bit Bit of the word and returns its previous value, with a
// full barrier. On x86 it is one `lock bts`, which compilers do not emit for
// every bit from an atomic OR (bit 31 becomes a compare-and-swap loop).
template <unsigned Bit>
FORKBENCH_HOT_PATH bool bit_test_and_set(lock_word_t& word) noexcept
{
    static_assert(Bit < 32);
#if (defined(__x86_64__) || defined(__i386__)) && !defined(FORKBENCH_TSAN)
    static_assert(sizeof(lock_word_t) == 4 && alignof(lock_word_t) == 4);
    bool was_set;
    // The memory clobber keeps the compiler from moving accesses across it.
    asm volatile("lock btsl %[bit], %[word]"
                 : [word] "+m"(*reinterpret_cast<std::int32_t*>(&word)), "=@ccc"(was_set)
                 : [bit] "I"(Bit)
                 : "memory");
    return was_set;
#else
    constexpr std::uint32_t mask = 1u << Bit;
    return (as_bits(word.fetch_or(as_signed(mask))) & mask) != 0;
#endif
}

template <class Events = platform::event_api>
class basic_bts_mutex {
public:
    constexpr basic_bts_mutex() noexcept = default;
    ~basic_bts_mutex() { wake_event_.close(); }
    basic_bts_mutex(basic_bts_mutex const&) = delete;
    basic_bts_mutex& operator=(basic_bts_mutex const&) = delete;

    // Acquiring step when it returns true; a failing one changes nothing.
    FORKBENCH_HOT_PATH bool try_lock() noexcept { return !bit_test_and_set<31>(lock_word_); }

    // Takes the mutex, sleeping on the wake event until `until` if need be.
    // False when the wait ended without a signal; the count is then withdrawn.
    FORKBENCH_HOT_PATH bool timed_lock(deadline const& until)
    {
        if (!bit_test_and_set<31>(lock_word_)) [[likely]]
            return true;
        return timed_lock_slow(until);
    }

    FORKBENCH_HOT_PATH void lock() { FORKBENCH_ASSERT(timed_lock(::boost::detail::get_system_time_sentinel())); }

    FORKBENCH_HOT_PATH void unlock()
    {
        // Releasing step: locked_bit is set, so adding it clears it and nothing else.
        std::uint32_t const old = fetch_and_add(lock_word_, locked_bit);
        if (old & wake_pending_bit)
            return; // a signal is already outstanding
        if (as_signed(old) <= as_signed(locked_bit)) [[likely]]
            return; // no waiter counted
        unlock_slow();
    }

private:
    friend struct detail::lock_word_access;

    // The fast path found the mutex held.
    FORKBENCH_SLOW_PATH bool timed_lock_slow(deadline const& until)
    {
        // Register as one more waiter, or take the mutex if it was released meanwhile.
        std::uint32_t old = seed(lock_word_);
        while (!compare_and_swap(lock_word_, old, (old & locked_bit) ? old + 1 : old | locked_bit)) {
        }
        if (!(old & locked_bit))
            return true;

        detail::registered_waiter<Events> waiter(lock_word_, wake_event_);

        for (;;) {
            if (!waiter.sleep(until))
                return false;
            // Woken: clear wake_pending_bit, and take the mutex (dropping this
            // waiter's count) if it is free. The guess is the word of a free
            // mutex whose unlock has just signalled.
            std::uint32_t expected = (old & waiter_count_mask) | wake_pending_bit;
            for (;;) {
                std::uint32_t const desired =
                    ((expected & locked_bit) ? expected : (expected - 1) | locked_bit) & ~wake_pending_bit;
                if (compare_and_swap(lock_word_, expected, desired))
                    break;
            }
            old = expected;
            if (!(old & locked_bit))
                return true;
            // Another thread holds it; pending is clear, so its unlock signals again.
        }
    }

    // Waiters are counted and no signal is outstanding: claim the right to
    // signal, and signal.
    FORKBENCH_SLOW_PATH void unlock_slow()
    {
        if (bit_test_and_set<30>(lock_word_))
            return; // another unlock signalled in the meantime
        try {
            wake_event_.signal();
        } catch (...) {
            // No signal went out: left set, the flag would stop every later
            // unlock from waking the waiters.
            lock_word_.fetch_and(as_signed(~wake_pending_bit));
            throw;
        }
    }

    lock_word_t lock_word_{0};
    basic_wake_event<Events> wake_event_;
};

using bts_mutex = basic_bts_mutex<>;

static_assert(lockable<bts_mutex>);
static_assert(std::is_standard_layout_v<bts_mutex>);
static_assert(sizeof(bts_mutex) == 2 * sizeof(void*), "lock word, then the event slot");

} // namespace forkbench
