// The system time of the Windows kernel as a Boost.DateTime time point.

#include "platform/clock.hpp"

#include <cstdint>

#include "platform/windows.hpp"

namespace forkbench::platform {

boost::posix_time::ptime utc_now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now); // UTC, in 100-nanosecond units since 1601-01-01
    std::uint64_t const ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    static boost::posix_time::ptime const epoch(boost::gregorian::date(1601, 1, 1));
    // Whole microseconds, as the microsecond clock keeps them.
    return epoch + boost::posix_time::microseconds(static_cast<std::int64_t>(ticks / 10));
}

} // namespace forkbench::platform
