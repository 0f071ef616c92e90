#pragma once
// Reads and forces the state word of a sleeping lock kind, for tests.

#include <cstdint>

#include "locks/lock_word.hpp"

namespace forkbench::detail {

struct lock_word_access {
    template <class Mutex>
    static std::uint32_t get(Mutex const& mutex)
    {
        return as_bits(mutex.lock_word_.load());
    }

    template <class Mutex>
    static auto event(Mutex& mutex)
    {
        return mutex.wake_event_.get_handle();
    }

    template <class Mutex>
    static void set(Mutex& mutex, std::uint32_t bits)
    {
        mutex.lock_word_.store(as_signed(bits));
    }
};

} // namespace forkbench::detail

namespace forkbench::testing {

template <class Mutex>
std::uint32_t word(Mutex const& mutex)
{
    return detail::lock_word_access::get(mutex);
}

template <class Mutex>
void force_word(Mutex& mutex, std::uint32_t bits)
{
    detail::lock_word_access::set(mutex, bits);
}

} // namespace forkbench::testing
