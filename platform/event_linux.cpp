// Auto-reset event on futex words, released as a Windows auto-reset event is:
// a signal that finds a thread asleep releases exactly one sleeper and leaves
// the event unsignalled, in one step; only a signal that finds nobody asleep
// is stored, for the next wait. So a thread that arrives after a signal can
// never take it from the sleeper it released, and two signals given to two
// sleepers release both.
//
// state_ holds the stored signal (bit 0) and the number of queued sleepers
// (bits 1-31); the event is never signalled while a sleeper is queued. The
// cheap paths, a signal with nobody asleep and a wait that finds a signal
// stored, touch only state_. Sleepers queue under queue_lock_ (a short spin
// lock), each on a futex word of its own on its stack, so that a signal
// chooses one sleeper and wakes that one alone. The sleeper count changes
// only under queue_lock_, so under it the count is the length of the queue.
//
// As with a Windows event, the thread whose wait returned may close the event
// at once, even while the signaller that released it is still inside
// set_event: the signaller chooses its sleeper under the lock, lets the lock
// go, and only then releases the sleeper, touching nothing of the event
// after that.

#include "platform/event.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <new>

#include <sched.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace forkbench::platform {

namespace {

inline constexpr std::uint32_t signalled_bit = 1;
inline constexpr std::uint32_t one_sleeper = 2;

// One sleeping wait_event, queued on its own stack until released or timed out.
struct sleeper {
    std::atomic<std::uint32_t> released_{0}; // 1 once its signal is delivered: it may return
    bool chosen_ = false;                    // under queue_lock_: a signal chose it and will deliver
    sleeper* prev_ = nullptr;
    sleeper* next_ = nullptr;
};

} // namespace

// Guards the queue for a few instructions at a time: a waiter spins, and
// yields once the holder seems preempted, rather than sleeping in the kernel
// for a lock held so briefly.
class queue_lock {
public:
    void lock() noexcept
    {
        unsigned spins = 0;
        while (locked_.exchange(1, std::memory_order_acquire) != 0) {
            while (locked_.load(std::memory_order_relaxed) != 0) {
                if (++spins < 64)
                    spin_pause();
                else
                    sched_yield();
            }
        }
    }
    void unlock() noexcept { locked_.store(0, std::memory_order_release); }

private:
    static void spin_pause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<std::uint32_t> locked_{0};
};

// The word the cheap paths swap and the lock the sleepers queue under sit on
// separate cache lines.
struct event_object {
    std::atomic<std::uint32_t> state_{0};
    alignas(64) queue_lock queue_lock_;
    sleeper* head_ = nullptr; // oldest sleeper, released first
    sleeper* tail_ = nullptr;
};

static_assert(sizeof(std::atomic<std::uint32_t>) == 4, "the futex word is 32 bits");

namespace {

// Sleeps while *word == 0, until the absolute monotonic deadline (none when null).
// Returns on a wake, a signal handler, a changed word or the deadline alike:
// the caller re-checks.
void futex_wait_while_zero(std::atomic<std::uint32_t>& word, timespec const* deadline) noexcept
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word),
            FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0u, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Takes only the address: a private futex wake reads no memory, so it is
// harmless when the sleeper has already returned and its stack is reused
// (a futex sleeper there sees a spurious wake and re-checks).
void futex_wake_one(std::atomic<std::uint32_t>& word) noexcept
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1,
            nullptr, nullptr, 0);
}

timespec monotonic_now() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec deadline_after(std::uint32_t timeout_ms) noexcept
{
    timespec at = monotonic_now();
    at.tv_sec += static_cast<time_t>(timeout_ms / 1000u);
    at.tv_nsec += static_cast<long>(timeout_ms % 1000u) * 1'000'000L;
    if (at.tv_nsec >= 1'000'000'000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1'000'000'000L;
    }
    return at;
}

bool reached(timespec const& deadline) noexcept
{
    timespec const now = monotonic_now();
    return now.tv_sec > deadline.tv_sec
        || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Takes a stored signal. Looks before it swaps, so that a waiter finding none
// does not take the cache line from the signaller. A stored signal means
// nobody is queued, so the word is then exactly signalled_bit.
bool consume_stored(event_object& event) noexcept
{
    std::uint32_t seen = event.state_.load();
    return seen == signalled_bit && event.state_.compare_exchange_strong(seen, 0);
}

void enqueue(event_object& event, sleeper& self) noexcept
{
    self.prev_ = event.tail_;
    if (event.tail_ != nullptr)
        event.tail_->next_ = &self;
    else
        event.head_ = &self;
    event.tail_ = &self;
}

void unlink(event_object& event, sleeper& self) noexcept
{
    (self.prev_ != nullptr ? self.prev_->next_ : event.head_) = self.next_;
    (self.next_ != nullptr ? self.next_->prev_ : event.tail_) = self.prev_;
}

// With a sleeper queued: chooses the oldest one, whose signal it is from
// here on; the caller delivers it once the lock is let go. With none (they
// all timed out since the caller looked): stores the signal. Under queue_lock_.
sleeper* choose_or_store(event_object& event) noexcept
{
    std::uint32_t seen = event.state_.load();
    for (;;) {
        if (seen < one_sleeper) {
            if (event.state_.compare_exchange_weak(seen, signalled_bit))
                return nullptr;
        } else if (event.state_.compare_exchange_weak(seen, seen - one_sleeper)) {
            sleeper* const chosen = event.head_;
            unlink(event, *chosen);
            chosen->chosen_ = true;
            return chosen;
        }
    }
}

// The release: the sleeper may return, and close the event, once it sees
// this store, so the caller has let the event go before it. Only the wake
// follows, on the address alone.
void deliver(sleeper& chosen) noexcept
{
    chosen.released_.store(1);
    futex_wake_one(chosen.released_);
}

// Queues the caller, unless a signal was stored meanwhile: then it takes that
// one and is not queued. Under queue_lock_.
bool take_stored_or_queue(event_object& event, sleeper& self) noexcept
{
    std::uint32_t seen = event.state_.load();
    for (;;) {
        if (seen & signalled_bit) {
            if (event.state_.compare_exchange_weak(seen, seen & ~signalled_bit))
                return true;
        } else if (event.state_.compare_exchange_weak(seen, seen + one_sleeper)) {
            enqueue(event, self);
            return false;
        }
    }
}

} // namespace

event_handle create_event() noexcept { return new (std::nothrow) event_object; }

void set_event(event_handle event) noexcept
{
    std::uint32_t seen = event->state_.load();
    while (seen < one_sleeper) {
        if (seen == signalled_bit)
            return; // signals do not accumulate
        if (event->state_.compare_exchange_weak(seen, signalled_bit))
            return;
    }
    sleeper* chosen;
    {
        std::lock_guard<queue_lock> hold(event->queue_lock_);
        chosen = choose_or_store(*event);
    }
    // The event's memory is not touched from here on.
    if (chosen != nullptr)
        deliver(*chosen);
}

bool wait_event(event_handle event, std::uint32_t timeout_ms) noexcept
{
    if (consume_stored(*event))
        return true;
    if (timeout_ms == 0)
        return false;

    bool const forever = timeout_ms == infinite_timeout;
    timespec const deadline = forever ? timespec{} : deadline_after(timeout_ms);

    sleeper self;
    {
        std::lock_guard<queue_lock> hold(event->queue_lock_);
        if (take_stored_or_queue(*event, self))
            return true;
    }
    for (;;) {
        if (self.released_.load() != 0)
            return true;
        if (!forever && reached(deadline))
            break;
        futex_wait_while_zero(self.released_, forever ? nullptr : &deadline);
    }
    // Timed out; a signal that chose this sleeper meanwhile is still its own.
    {
        std::lock_guard<queue_lock> hold(event->queue_lock_);
        if (!self.chosen_) {
            unlink(*event, self);
            event->state_.fetch_sub(one_sleeper);
            return false;
        }
    }
    // Chosen: its signaller is on its way to deliver, and writes to this
    // frame, so the sleeper waits for it; the event itself is not touched again.
    while (self.released_.load() == 0)
        futex_wait_while_zero(self.released_, nullptr);
    return true;
}

void close_event(event_handle event) noexcept { delete event; }

} // namespace forkbench::platform
