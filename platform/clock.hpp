#pragma once
// The microsecond UTC clock that the driver times its run on and that timed
// waits compute their time-outs from. On Windows it is the kernel's system
// time (GetSystemTimeAsFileTime) in whole microseconds, as the thread
// library's own clock reads it there; elsewhere Boost.DateTime's
// microsecond clock.

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace forkbench::platform {

#if defined(_WIN32)
boost::posix_time::ptime utc_now();
#else
inline boost::posix_time::ptime utc_now() { return boost::posix_time::microsec_clock::universal_time(); }
#endif

} // namespace forkbench::platform
