#pragma once
// The thread function of every philosopher, and the console lock that
// serialises their lines.

#include <cstdint>

#include "harness/settings.hpp"

namespace forkbench {

extern mutex_type io_mutex;

std::uint32_t philosopher(std::int32_t number, Chopstick& left, Chopstick& right);

} // namespace forkbench
