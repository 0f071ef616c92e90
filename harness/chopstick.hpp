#pragma once
// One chopstick: its mutex, its generator, then `Padding` bytes that nothing
// touches, so that with padding no two chopsticks' lock words share a cache
// line or a page. Never copied or moved: philosophers hold references.

#include <cstddef>

#include "harness/lcg_rand.hpp"

namespace forkbench {

template <class Mutex, std::size_t Padding>
struct basic_chopstick {
    Mutex mutex;
    lcg_rand rng;
    unsigned char padding[Padding]; // deliberately left uninitialised
};

template <class Mutex>
struct basic_chopstick<Mutex, 0> {
    Mutex mutex;
    lcg_rand rng;
};

} // namespace forkbench
