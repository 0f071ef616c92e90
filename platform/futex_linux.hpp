#pragma once
// The two futex operations the futex lock kind sleeps and wakes with, on a
// 32-bit word private to this process.

#include <atomic>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace forkbench::platform {

static_assert(sizeof(std::atomic<std::uint32_t>) == 4, "a futex word is 32 bits");

// Sleeps while the word holds `expected`: the kernel compares and queues the
// caller in one step, so a wake after the word changed is never missed. May
// return at any time (a signal, a spurious wake, a word already changed): the
// caller looks at the word again.
inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes at most one thread sleeping on the word.
inline void futex_wake_one(std::atomic<std::uint32_t>& word) noexcept
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace forkbench::platform
