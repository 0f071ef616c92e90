#pragma once
// Scope-bound lock objects over any mutex of the lock contract.

#include <mutex>

#include <boost/thread/exceptions.hpp>

#include "locks/hot_path.hpp"
#include "locks/lock_contract.hpp"

namespace forkbench {

// Out of line, so that the checks cost the meal loop one compare each.
[[noreturn]] FORKBENCH_SLOW_PATH inline void throw_lock_error() { throw boost::lock_error(); }

// Holds its mutex for exactly its own lifetime.
template <lockable Mutex>
class scoped_guard {
public:
    FORKBENCH_HOT_PATH explicit scoped_guard(Mutex& mutex) : mutex_ptr(&mutex) { mutex_ptr->lock(); }
    FORKBENCH_HOT_PATH ~scoped_guard() { mutex_ptr->unlock(); }
    scoped_guard(scoped_guard const&) = delete;
    scoped_guard& operator=(scoped_guard const&) = delete;

private:
    Mutex* mutex_ptr;
};

// May or may not hold its mutex; releases it on destruction if it does.
// Misuse (taking it twice, releasing it unheld) raises lock_error.
template <lockable Mutex>
class owning_lock {
public:
    FORKBENCH_HOT_PATH owning_lock(Mutex& mutex, std::defer_lock_t) noexcept : mutex_ptr(&mutex) {}
    FORKBENCH_HOT_PATH ~owning_lock()
    {
        if (owns)
            mutex_ptr->unlock();
    }
    owning_lock(owning_lock const&) = delete;
    owning_lock& operator=(owning_lock const&) = delete;

    FORKBENCH_HOT_PATH void lock()
    {
        if (owns)
            throw_lock_error();
        mutex_ptr->lock();
        owns = true;
    }

    FORKBENCH_HOT_PATH bool try_lock()
    {
        if (owns)
            throw_lock_error();
        owns = mutex_ptr->try_lock();
        return owns;
    }

    FORKBENCH_HOT_PATH void unlock()
    {
        if (!owns)
            throw_lock_error();
        mutex_ptr->unlock();
        owns = false;
    }

    bool owns_lock() const noexcept { return owns; }

private:
    Mutex* mutex_ptr;
    bool owns = false;
};

} // namespace forkbench
