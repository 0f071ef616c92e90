#pragma once
// lock_pair: takes two mutexes without ever blocking while holding one.
// Each attempt blocks on one lock and only tries the other; after a failure
// the other lock goes first, and yielding builds give up the processor once.

#include <utility>

#include "harness/lock_objects.hpp"
#include "harness/thread_library.hpp"

namespace forkbench {

// The thread library's yield: the rest of the time slice goes to others.
struct thread_yield {
    static void yield() { threads::yield(); }
};

template <bool YieldBetweenAttempts, class Yielder = thread_yield, class Mutex>
FORKBENCH_HOT_PATH void lock_pair(owning_lock<Mutex>& first, owning_lock<Mutex>& second)
{
    owning_lock<Mutex>* blocking = &first;
    owning_lock<Mutex>* trying = &second;
    for (;;) {
        blocking->lock();
        bool taken;
        try {
            taken = trying->try_lock();
        } catch (...) {
            blocking->unlock();
            throw;
        }
        if (taken)
            return;
        blocking->unlock();
        std::swap(blocking, trying);
        if constexpr (YieldBetweenAttempts)
            Yielder::yield();
    }
}

} // namespace forkbench
