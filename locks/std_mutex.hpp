#pragma once
// std_mutex: the standard library's mutex behind the lock contract. It is
// the reference the other kinds are measured against, not a kind of the 35
// programs: whatever the standard library does (on Linux a futex word with
// its own spinning policy) is what a user would get without forkbench.

#include <mutex>

#include "locks/hot_path.hpp"
#include "locks/lock_contract.hpp"

namespace forkbench {

class std_mutex {
public:
    std_mutex() noexcept = default; // constexpr where the library's mutex is
    std_mutex(std_mutex const&) = delete;
    std_mutex& operator=(std_mutex const&) = delete;

    FORKBENCH_HOT_PATH void lock() { mutex_.lock(); }
    FORKBENCH_HOT_PATH bool try_lock() noexcept { return mutex_.try_lock(); }
    FORKBENCH_HOT_PATH void unlock() noexcept { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

static_assert(lockable<std_mutex>);

} // namespace forkbench
