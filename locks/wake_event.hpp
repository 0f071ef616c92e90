#pragma once
// wake_event: one pointer-sized slot holding a lazily created auto-reset
// event, or null. A mutex that never sees contention never creates one.
//
// Any thread may call get_handle and signal at any time; the creation race is
// settled by compare-and-swap from null, and the loser closes its own event.
// close runs only once nobody uses the owning mutex any more.

#include <atomic>
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread_time.hpp>

#include "platform/clock.hpp"
#include "platform/event.hpp"

namespace forkbench {

// An absolute UTC time, or positive infinity for no deadline.
using deadline = boost::system_time;

inline deadline utc_now() { return platform::utc_now(); }

// The longest finite wait the 32-bit time-out can say; one more is forever.
inline constexpr std::uint32_t longest_finite_timeout_ms = platform::infinite_timeout - 1;

// Milliseconds to wait for `until`, seen from `now`: rounded up, so that a
// wait never ends before its deadline; 0 at or after it; never wraps into a
// short wait nor into the infinite time-out when the deadline is very far.
inline std::uint32_t remaining_timeout_ms(deadline const& until, deadline const& now)
{
    if (until.is_pos_infinity())
        return platform::infinite_timeout;
    if (until <= now)
        return 0;
    std::int64_t const ms = (until - now).total_microseconds() / 1000 + 1;
    return ms >= longest_finite_timeout_ms ? longest_finite_timeout_ms : static_cast<std::uint32_t>(ms);
}

inline std::uint32_t remaining_timeout_ms(deadline const& until)
{
    if (until.is_pos_infinity()) // no clock read for the wait that lock makes
        return platform::infinite_timeout;
    return remaining_timeout_ms(until, utc_now());
}

template <class Events = platform::event_api>
class basic_wake_event {
public:
    using handle = typename Events::handle;

    constexpr basic_wake_event() noexcept = default;
    basic_wake_event(basic_wake_event const&) = delete;
    basic_wake_event& operator=(basic_wake_event const&) = delete;

    // The published event, created on first need. Raises
    // thread_resource_error when the system refuses one; the slot stays empty.
    handle get_handle()
    {
        bool created = false;
        return get_handle(created);
    }

    // As above; `created` tells the caller that this call published the
    // event, so that no signal can have been given on it before.
    handle get_handle(bool& created)
    {
        handle const published = slot_.load(std::memory_order_acquire);
        if (published != nullptr)
            return published;
        handle const fresh = Events::create();
        if (fresh == nullptr)
            throw boost::thread_resource_error();
        handle expected = nullptr;
        // This compare-and-swap publishes the event; everything after reads it.
        if (slot_.compare_exchange_strong(expected, fresh)) {
            created = true;
            return fresh;
        }
        Events::close(fresh); // lost the race: use the winner's
        return expected;
    }

    // Creates the event if needed, then releases one waiter or stores the signal.
    void signal() { Events::signal(get_handle()); }

    // True exactly when the wait consumed a signal before the deadline.
    static bool wait_until(handle event, deadline const& until)
    {
        return Events::wait(event, remaining_timeout_ms(until));
    }

    // Empties the slot and closes what was in it; a second close does nothing.
    void close() noexcept
    {
        if (handle const old = slot_.exchange(nullptr); old != nullptr)
            Events::close(old);
    }

private:
    std::atomic<handle> slot_{nullptr};
};

using wake_event = basic_wake_event<>;

static_assert(sizeof(wake_event) == sizeof(void*), "one pointer-sized slot");

} // namespace forkbench
