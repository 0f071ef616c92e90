#pragma once
// Auto-reset event: the one kernel object the sleeping lock kinds need.
//
// A signal releases exactly one waiter; with nobody waiting it stays until the
// next wait consumes it. Signalling a signalled event changes nothing.
// Every function is safe to call from any thread on a live handle.

#include <cstdint>

namespace forkbench::platform {

struct event_object;
using event_handle = event_object*;

// The wait that never times out.
inline constexpr std::uint32_t infinite_timeout = 0xFFFFFFFFu;

// A new unsignalled auto-reset event, or null when the system refuses one.
event_handle create_event() noexcept;

// Releases one waiter, or leaves the event signalled for the next wait.
void set_event(event_handle event) noexcept;

// Waits up to timeout_ms (0 only looks, infinite_timeout never gives up).
// True exactly when a signal was consumed; false on time-out.
bool wait_event(event_handle event, std::uint32_t timeout_ms) noexcept;

// Frees the event; no thread may use the handle afterwards.
void close_event(event_handle event) noexcept;

// The event operations as one type, so that a lock kind can be bound to
// another implementation of them at build time.
struct event_api {
    using handle = event_handle;
    static handle create() noexcept { return create_event(); }
    static void signal(handle event) noexcept { set_event(event); }
    static bool wait(handle event, std::uint32_t timeout_ms) noexcept
    {
        return wait_event(event, timeout_ms);
    }
    static void close(handle event) noexcept { close_event(event); }
};

} // namespace forkbench::platform
