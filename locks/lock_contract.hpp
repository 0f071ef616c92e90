#pragma once
// The lock contract that every mutex kind meets and every user is written
// against: construction leaves it free; lock blocks until held; try_lock never
// blocks and says whether it took the mutex; unlock is called only by the
// holder. What a thread wrote before unlock is visible to the next holder.
// A mutex is neither copied nor moved, and is destroyed only when idle: no
// thread holds it, waits for it, or is inside any of its member functions,
// unlock included. (A sleeping kind's unlock may still be signalling its wake
// event after the next holder has taken the mutex, so destroying the mutex
// right after taking it, which std::mutex allows, is outside this contract.)

#include <concepts>
#include <type_traits>

namespace forkbench {

template <class M>
concept lockable = std::default_initializable<M> && !std::copy_constructible<M>
    && !std::move_constructible<M> && requires(M& m) {
           m.lock();
           { m.try_lock() } -> std::same_as<bool>;
           m.unlock();
       };

// lockable, one requirement at a time, each failure in the contract's words:
// what a build says of a class that is offered as a lock kind.
template <class M>
consteval bool meets_lock_contract()
{
    static_assert(std::default_initializable<M>,
                  "the lock contract: a mutex is constructed without arguments, and then it is free");
    static_assert(!std::copy_constructible<M> && !std::move_constructible<M>,
                  "the lock contract: a mutex is neither copied nor moved");
    static_assert(requires(M& m) { m.lock(); }, "the lock contract: lock() blocks until it holds the mutex");
    static_assert(requires(M& m) {
        { m.try_lock() } -> std::same_as<bool>;
    }, "the lock contract: try_lock() never blocks and returns bool, true when it took the mutex");
    static_assert(requires(M& m) { m.unlock(); }, "the lock contract: unlock() releases the mutex");
    return lockable<M>;
}

} // namespace forkbench
