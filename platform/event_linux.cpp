// Auto-reset event on a futex word.
//
// state_ is 1 while a signal is stored. A waiter consumes it with an exchange,
// so exactly one wait takes each signal. sleepers_ lets set_event skip the
// wake system call when nobody can be asleep: the waiter announces itself
// before it re-checks state_, the signaller stores state_ before it reads
// sleepers_, and with both sequentially consistent one of them sees the other.

#include "platform/event.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace forkbench::platform {

// The two words sit on separate cache lines: waiters count themselves in one
// while the signaller swaps the other.
struct event_object {
    std::atomic<std::uint32_t> state_{0};
    alignas(64) std::atomic<std::uint32_t> sleepers_{0};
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

// Looks before it swaps, so that a waiter finding no signal does not take the
// cache line from the signaller.
bool consume(event_object& event) noexcept
{
    return event.state_.load() != 0 && event.state_.exchange(0) == 1;
}

} // namespace

event_handle create_event() noexcept { return new (std::nothrow) event_object; }

void set_event(event_handle event) noexcept
{
    if (event->state_.exchange(1) == 0 && event->sleepers_.load() != 0)
        futex_wake_one(event->state_);
}

bool wait_event(event_handle event, std::uint32_t timeout_ms) noexcept
{
    if (consume(*event))
        return true;
    if (timeout_ms == 0)
        return false;

    bool const forever = timeout_ms == infinite_timeout;
    timespec const deadline = forever ? timespec{} : deadline_after(timeout_ms);

    event->sleepers_.fetch_add(1);
    bool signalled = false;
    for (;;) {
        if (consume(*event)) {
            signalled = true;
            break;
        }
        if (!forever && reached(deadline))
            break;
        futex_wait_while_zero(event->state_, forever ? nullptr : &deadline);
    }
    event->sleepers_.fetch_sub(1);
    return signalled;
}

void close_event(event_handle event) noexcept { delete event; }

} // namespace forkbench::platform
