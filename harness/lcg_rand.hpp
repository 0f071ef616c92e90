#pragma once
// lcg_rand: the generator every chopstick carries. Multiplier 1103515245,
// increment 12345, modulo 2^32, seed 1; each draw is bits 16..30 of the state.
// Stepped only by the holder of its chopstick's mutex, so it needs no lock.

#include <cstdint>

namespace forkbench {

struct lcg_rand {
    std::uint32_t state = 1;

    std::uint32_t next() noexcept
    {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7FFFu;
    }
};

static_assert(sizeof(lcg_rand) == 4);

} // namespace forkbench
