#pragma once
// Event operations for tests: the real platform events, with every call
// counted, the time-out of each wait kept, and chosen creations refused.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/event.hpp"

namespace forkbench::testing {

struct event_log {
    std::atomic<int> creation_attempts{0};
    std::atomic<int> created{0};
    std::atomic<int> refused{0};
    std::atomic<int> closed{0};
    std::atomic<int> signals{0};
    std::atomic<int> waits{0};
    // Creation attempts whose 1-based number this matches are refused.
    std::function<bool(int)> refuse_creation;
    // Runs inside create, before the event is made (after the refusal check).
    std::function<void(int)> before_create;
    // Runs after a wait has returned, with the wait's 1-based number.
    std::function<void(int)> after_wait;
    // When set, waits report this instead of waiting (a broken event).
    std::atomic<bool> waits_fail{false};

    std::mutex timeouts_mutex;
    std::vector<std::uint32_t> timeouts;

    int open() const { return created.load() - closed.load(); }
    std::vector<std::uint32_t> wait_timeouts()
    {
        std::lock_guard<std::mutex> hold(timeouts_mutex);
        return timeouts;
    }
};

// Tag lets independent suites keep independent logs.
template <class Tag = void>
struct recording_events {
    using handle = platform::event_handle;

    static event_log& log()
    {
        static event_log instance;
        return instance;
    }

    static void reset()
    {
        event_log& l = log();
        l.creation_attempts = 0;
        l.created = 0;
        l.refused = 0;
        l.closed = 0;
        l.signals = 0;
        l.waits = 0;
        l.refuse_creation = nullptr;
        l.before_create = nullptr;
        l.after_wait = nullptr;
        l.waits_fail = false;
        std::lock_guard<std::mutex> hold(l.timeouts_mutex);
        l.timeouts.clear();
    }

    static handle create() noexcept
    {
        event_log& l = log();
        int const number = ++l.creation_attempts;
        if (l.refuse_creation && l.refuse_creation(number)) {
            ++l.refused;
            return nullptr;
        }
        if (l.before_create)
            l.before_create(number);
        ++l.created;
        return platform::create_event();
    }

    static void signal(handle event) noexcept
    {
        ++log().signals;
        platform::set_event(event);
    }

    static bool wait(handle event, std::uint32_t timeout_ms) noexcept
    {
        event_log& l = log();
        {
            std::lock_guard<std::mutex> hold(l.timeouts_mutex);
            l.timeouts.push_back(timeout_ms);
        }
        int const number = ++l.waits;
        if (l.waits_fail)
            return false;
        bool const signalled = platform::wait_event(event, timeout_ms);
        if (l.after_wait)
            l.after_wait(number);
        return signalled;
    }

    static void close(handle event) noexcept
    {
        ++log().closed;
        platform::close_event(event);
    }
};

} // namespace forkbench::testing
