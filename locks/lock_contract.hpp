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

} // namespace forkbench
