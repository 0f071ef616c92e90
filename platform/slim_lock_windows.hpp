#pragma once
// The Windows slim reader/writer lock, used only in exclusive mode: the
// kernel's own sleeping lock, one pointer-sized word, all-zero when free.

#include "platform/windows.hpp"

namespace forkbench::platform {

struct slim_lock {
    SRWLOCK lock_;
};

inline void enter(slim_lock& lock) noexcept { AcquireSRWLockExclusive(&lock.lock_); }
inline bool try_enter(slim_lock& lock) noexcept { return TryAcquireSRWLockExclusive(&lock.lock_) != 0; }
inline void leave(slim_lock& lock) noexcept { ReleaseSRWLockExclusive(&lock.lock_); }

} // namespace forkbench::platform
