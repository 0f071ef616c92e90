#pragma once
// The thread library the driver starts its philosophers on and lock_pair
// yields through: Boost.Thread, or, in a build that has none for its target
// (a Windows cross build), the platform layer's threads, yield and clock on
// the Windows kernel. The build decides, by FORKBENCH_PLATFORM_THREADS.

#include <boost/ref.hpp>

#include "platform/clock.hpp"

#if FORKBENCH_PLATFORM_THREADS
#include "platform/thread.hpp"
#else
#include <boost/thread/thread.hpp>
#endif

namespace forkbench::threads {

#if FORKBENCH_PLATFORM_THREADS
using thread = platform::thread;
inline void yield() { platform::yield(); }
#else
using thread = boost::thread;
inline void yield() { boost::this_thread::yield(); }
#endif

using platform::utc_now;

} // namespace forkbench::threads
