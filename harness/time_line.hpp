#pragma once
// The report line and the elapsed time it shows.

#include <cstdint>
#include <ostream>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace forkbench {

// Microseconds to nanoseconds in 64 bits, then seconds as a double.
inline double elapsed_seconds(boost::posix_time::ptime const& start, boost::posix_time::ptime const& end)
{
    std::int64_t const microseconds = (end - start).total_microseconds();
    std::int64_t const nanoseconds = microseconds * 1000;
    return static_cast<double>(nanoseconds) / 1e9;
}

// The stream's default float format: six significant digits, zeros dropped.
inline void write_time_line(std::ostream& out, double seconds)
{
    out << " time = " << seconds << '\n';
}

} // namespace forkbench
