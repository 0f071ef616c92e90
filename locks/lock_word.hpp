#pragma once
// The 32-bit state word that starts the sleeping lock kinds. Its value is
// reasoned about as unsigned bits; the atomic holds it signed, so that it is
// negative exactly while locked_bit is set.

#include <atomic>
#include <cstdint>

#include "locks/hot_path.hpp"

namespace forkbench {

using lock_word_t = std::atomic<std::int32_t>;

inline constexpr std::uint32_t locked_bit = 0x80000000u;

FORKBENCH_HOT_PATH std::int32_t as_signed(std::uint32_t bits) noexcept { return static_cast<std::int32_t>(bits); }
FORKBENCH_HOT_PATH std::uint32_t as_bits(std::int32_t word) noexcept { return static_cast<std::uint32_t>(word); }

// A plain load, only ever used to seed a compare-and-swap.
FORKBENCH_HOT_PATH std::uint32_t seed(lock_word_t const& word) noexcept
{
    return as_bits(word.load(std::memory_order_relaxed));
}

// Sequentially consistent compare-and-swap; on failure `expected` becomes the value found.
FORKBENCH_HOT_PATH bool compare_and_swap(lock_word_t& word, std::uint32_t& expected, std::uint32_t desired) noexcept
{
    std::int32_t found = as_signed(expected);
    bool const swapped = word.compare_exchange_strong(found, as_signed(desired));
    expected = as_bits(found);
    return swapped;
}

// Sequentially consistent fetch-and-add, modulo 2^32; returns the previous bits.
FORKBENCH_HOT_PATH std::uint32_t fetch_and_add(lock_word_t& word, std::uint32_t addend) noexcept
{
    return as_bits(word.fetch_add(as_signed(addend)));
}

namespace detail {
// Defined only where a lock's state word has to be read or forced directly
// (tests); the lock kinds befriend it.
struct lock_word_access;
} // namespace detail

} // namespace forkbench
