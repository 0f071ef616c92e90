#pragma once
// How the spinning reference kinds wait: a bounded number of pause
// instructions, then the rest of the time slice given away at every step.
// Spinning alone would never end when the thread that must act next (the
// holder, or the next in a queue) has been preempted and needs this
// processor: 32 philosophers on fewer processors need the yield, as the
// seed's `_yield` programs do.

#include <cstdint>

#include "locks/hot_path.hpp"

#if defined(_WIN32)
#include "platform/windows.hpp"
#else
#include <sched.h>
#endif

namespace forkbench::detail {

// One pause: tells the processor that this is a spin-wait loop.
FORKBENCH_HOT_PATH void cpu_pause() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Gives the rest of the time slice to another ready thread, as the harness's
// yield does (Sleep(0) on Windows).
inline void yield_time_slice() noexcept
{
#if defined(_WIN32)
    Sleep(0);
#else
    sched_yield();
#endif
}

// A waiter's progress through one wait: spin_limit pauses, then a yield at
// every further step. Only the slow paths make one. The pauses cover a
// hand-over between two running threads (a few microseconds): yielding
// sooner turns each hand-over of a queue lock into a round through the
// scheduler, and 32 MCS philosophers without the harness's yield then
// hardly ate at all as 32-bit Windows programs under Wine (128 pauses).
class spin_wait {
public:
    static constexpr std::uint32_t spin_limit = 512;

    void once() noexcept
    {
        if (spins_ < spin_limit) {
            ++spins_;
            cpu_pause();
        } else {
            yield_time_slice();
        }
    }

private:
    std::uint32_t spins_ = 0;
};

} // namespace forkbench::detail
