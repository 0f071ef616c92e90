#pragma once
// The lock contract that every mutex kind meets and every user is written
// against: construction leaves it free; lock blocks until held; try_lock never
// blocks and says whether it took the mutex; unlock is called only by the
// holder. What a thread wrote before unlock is visible to the next holder.
// A mutex is neither copied nor moved, and is destroyed only when idle.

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
