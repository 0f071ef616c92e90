// Whole dinners through the philosophers' routine, for every lock kind and
// every combination of yield, table size and padding. Every chopstick is
// stepped once per meal of each neighbour, serialised by its mutex: a state
// other than 2 x meals steps from seed 1 shows a broken mutex.

#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "harness/chopstick.hpp"
#include "harness/dine.hpp"
#include "harness/seating.hpp"
#include "harness/thread_library.hpp"
#include "support/output_check.hpp"
#include "support/lines.hpp"
#include "support/lock_kinds.hpp"
#include "support/watchdog.hpp"

namespace forkbench {
namespace {

#if defined(__SANITIZE_THREAD__)
// Seats each philosopher on a thread of its own around a shared table, lets all of them eat, and
// then checks the chopsticks' generators and the collected output. The expected generator state
// comes from stepping a fresh generator on one thread. The typed test repeats this for each lock
// kind, with three table sizes and four settings of yield and padding.
constexpr std::uint32_t meals = 300;
#else
// Constexpr because dine takes it as a template argument. Each chopstick is stepped 10000 times
// here and 600 times under the thread sanitizer.
constexpr std::uint32_t meals = 5000;
#endif

std::uint32_t state_after(std::uint32_t steps)
{
    lcg_rand rng;
    for (std::uint32_t i = 0; i < steps; ++i)
        rng.next();
    return rng.state;
}

template <class Mutex, bool Yield, std::size_t Padding>
void dinner(std::uint32_t count)
{
    using chopstick = basic_chopstick<Mutex, Padding>;
    SCOPED_TRACE(::testing::Message() << count << " philosophers, yield " << Yield << ", padding " << Padding);

    // The output lock is of the kind under test too, so a broken mutex can also show as garbled
    // lines in out.
    Mutex console;
    std::ostringstream out;
    std::unique_ptr<chopstick[]> table(new chopstick[count]);
    std::vector<threads::thread> philosophers(count);
    for (std::uint32_t n = 1; n <= count; ++n) {
        // boost::ref hands over the chopstick itself, which two neighbours must share: with five
        // seats, philosopher 5 gets table[4] and table[0], and philosopher 1 also uses table[0].
        philosophers[n - 1] = threads::thread(
            [&console, &out](std::int32_t number, chopstick& left, chopstick& right) {
                dine<meals, Yield>(number, left, right, console, out);
            },
            static_cast<std::int32_t>(n), boost::ref(table[left_chopstick(n, count)]),
            boost::ref(table[right_chopstick(n, count)]));
    }
    for (auto& t : philosophers)
        t.join();

    // This generator has a full period of 2^32, so even one lost step leaves a different state.
    std::uint32_t const expected = state_after(2 * meals);
    for (std::uint32_t c = 0; c < count; ++c)
        EXPECT_EQ(table[c].rng.state, expected) << "chopstick " << c;

    bool whole = false;
    auto const lines = testing::split_lines(out.str(), &whole);
    EXPECT_TRUE(whole);
    EXPECT_EQ(lines.size(), 2u * count);
    EXPECT_TRUE(testing::philosopher_lines_ok(lines, count));
}

template <class Kind>
class Dinner : public ::testing::Test {
protected:
    using Mutex = typename Kind::mutex;
};

TYPED_TEST_SUITE(Dinner, testing::every_lock_kind);

TYPED_TEST(Dinner, EveryCombination)
{
    testing::watchdog guard("dinners", std::chrono::seconds(300));
    for (std::uint32_t const count : {5u, 16u, 32u}) {
        dinner<typename TestFixture::Mutex, false, 8000>(count);
        dinner<typename TestFixture::Mutex, false, 0>(count);
        dinner<typename TestFixture::Mutex, true, 8000>(count);
        dinner<typename TestFixture::Mutex, true, 0>(count);
    }
}

} // namespace
} // namespace forkbench
