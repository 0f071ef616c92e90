/*
 * Maps the five calls one to one onto an embedded pthread mutex with default attributes, so enter
 * blocks until the holder leaves.
 */
#pragma once
// Critical section on a default (non-recursive, non-spinning) pthread mutex.

#include <pthread.h>

namespace forkbench::platform {

struct critical_section {
    pthread_mutex_t mutex_;
};

inline void initialize(critical_section& section) noexcept { pthread_mutex_init(&section.mutex_, nullptr); }
inline void destroy(critical_section& section) noexcept { pthread_mutex_destroy(&section.mutex_); }
inline void enter(critical_section& section) noexcept { pthread_mutex_lock(&section.mutex_); }
// Zero means the lock was taken; a held mutex gives EBUSY and so false, without blocking.
inline bool try_enter(critical_section& section) noexcept { return pthread_mutex_trylock(&section.mutex_) == 0; }
inline void leave(critical_section& section) noexcept { pthread_mutex_unlock(&section.mutex_); }

} // namespace forkbench::platform
