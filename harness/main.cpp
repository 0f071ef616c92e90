// One timed dinner: seat the table, start a thread per philosopher, join
// them all, print the elapsed seconds.

#include <cstdint>
#include <iostream>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/ref.hpp>
#include <boost/thread/thread.hpp>

#include "harness/philosopher.hpp"
#include "harness/seating.hpp"
#include "harness/time_line.hpp"

namespace forkbench {

// The console lock; ready before main (see settings.hpp), destroyed at exit.
FORKBENCH_STATIC_MUTEX_INIT mutex_type io_mutex;

} // namespace forkbench

int main()
{
    using namespace forkbench;
    using boost::posix_time::microsec_clock;

    auto const start = microsec_clock::universal_time();
    Chopstick chopstick_table[philosopher_count];
    boost::thread thread_table[philosopher_count];

    for (std::uint32_t n = 1; n <= philosopher_count; ++n) {
        thread_table[n - 1] = boost::thread(philosopher, n,
                                            boost::ref(chopstick_table[left_chopstick(n, philosopher_count)]),
                                            boost::ref(chopstick_table[right_chopstick(n, philosopher_count)]));
    }
    for (boost::thread& thread : thread_table)
        thread.join();

    auto const end = microsec_clock::universal_time();
    write_time_line(std::cout, elapsed_seconds(start, end));
    return 0;
}
