// One timed dinner: seat the table, start a thread per philosopher, join
// them all, print the elapsed seconds.

#include <cstdint>
#include <iostream>

#include "harness/philosopher.hpp"
#include "harness/seating.hpp"
#include "harness/thread_library.hpp"
#include "harness/time_line.hpp"

namespace forkbench {

// The console lock; ready before main (see settings.hpp), destroyed at exit.
FORKBENCH_STATIC_MUTEX_INIT mutex_type io_mutex;

} // namespace forkbench

int main()
{
    using namespace forkbench;

    auto const start = threads::utc_now();
    Chopstick chopstick_table[philosopher_count];
    threads::thread thread_table[philosopher_count];

    for (std::uint32_t n = 1; n <= philosopher_count; ++n) {
        thread_table[n - 1] = threads::thread(philosopher, n,
                                              boost::ref(chopstick_table[left_chopstick(n, philosopher_count)]),
                                              boost::ref(chopstick_table[right_chopstick(n, philosopher_count)]));
    }
    for (threads::thread& thread : thread_table)
        thread.join();

    auto const end = threads::utc_now();
    write_time_line(std::cout, elapsed_seconds(start, end));
    return 0;
}
