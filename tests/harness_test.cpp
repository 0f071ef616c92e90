// The harness's pieces on their own: seating, the generator, the time line,
// the lock objects and lock_pair.

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/chopstick.hpp"
#include "harness/lcg_rand.hpp"
#include "harness/lock_objects.hpp"
#include "harness/lock_pair.hpp"
#include "harness/seating.hpp"
#include "harness/time_line.hpp"
#include "locks/counting_mutex.hpp"
#include "locks/cs_mutex.hpp"
#include "support/case_names.hpp"
#include "support/lock_word_access.hpp"
#include "support/watchdog.hpp"

namespace forkbench {
namespace {

using testing::watchdog;
using testing::word;

// --- seating -------------------------------------------------------------

class Seating : public ::testing::TestWithParam<std::uint32_t> {};

// Philosophers count from 1 and chopsticks from 0: philosopher n has n - 1 on the left and n on
// the right, except that the last one wraps to 0. The range checks are assertions because the
// results index the two vectors.
TEST_P(Seating, EveryChopstickIsOnceLeftAndOnceRight)
{
    std::uint32_t const count = GetParam();
    std::vector<int> as_left(count, 0), as_right(count, 0);
    for (std::uint32_t n = 1; n <= count; ++n) {
        std::uint32_t const left = left_chopstick(n, count);
        std::uint32_t const right = right_chopstick(n, count);
        ASSERT_LT(left, count);
        ASSERT_LT(right, count);
        EXPECT_NE(left, right);
        EXPECT_EQ(left, n - 1);
        EXPECT_EQ(right, n == count ? 0u : n);
        ++as_left[left];
        ++as_right[right];
    }
    for (std::uint32_t c = 0; c < count; ++c) {
        EXPECT_EQ(as_left[c], 1) << "chopstick " << c;
        EXPECT_EQ(as_right[c], 1) << "chopstick " << c;
    }
    // The last philosopher closes the circle.
    EXPECT_EQ(left_chopstick(count, count), count - 1);
    EXPECT_EQ(right_chopstick(count, count), 0u);
}

INSTANTIATE_TEST_SUITE_P(TableSizes, Seating, ::testing::Values(5u, 16u, 32u),
                         ::testing::PrintToStringParamName());

TEST(Seating, FivePhilosophersGetTheFivePairs)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::uint32_t n = 1; n <= 5; ++n)
        pairs.emplace_back(left_chopstick(n, 5), right_chopstick(n, 5));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> const expected{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}};
    EXPECT_EQ(pairs, expected);
}

// --- generator and chopstick ------------------------------------------------

TEST(LcgRand, FirstDrawOfAFreshGenerator)
{
    lcg_rand rng;
    EXPECT_EQ(rng.state, 1u);
    std::uint32_t const draw = rng.next();
    EXPECT_EQ(rng.state, 1103527590u); // 1 * 1103515245 + 12345
    // The draw is bits 16 to 30 of the new state, so it lies between 0 and 32767.
    EXPECT_EQ(draw, (1103527590u >> 16) & 0x7FFFu);
    EXPECT_EQ(draw, 16838u);
}

TEST(LcgRand, StateWrapsModulo32Bits)
{
    // The largest state acts as -1 modulo 2^32: the next one is 12345 - 1103515245, which wraps to
    // 3191464396, and the draw is 15929. The expected value is computed in 64 bits, where the
    // product fits, and then cut to 32.
    lcg_rand rng{0xFFFFFFFFu};
    std::uint32_t const draw = rng.next();
    std::uint64_t const wide = std::uint64_t{0xFFFFFFFFu} * 1103515245u + 12345u;
    EXPECT_EQ(rng.state, static_cast<std::uint32_t>(wide));
    EXPECT_LE(draw, 32767u);
}

TEST(Chopstick, PaddingKeepsNeighboursPagesApart)
{
    using padded = basic_chopstick<counting_mutex, 8000>;
    using packed = basic_chopstick<counting_mutex, 0>;
    // A lower bound only, since alignment may round the record up.
    EXPECT_GE(sizeof(padded), sizeof(counting_mutex) + sizeof(lcg_rand) + 8000);
    // The lock word, the event slot and the generator: 12 bytes back to back
    // in a 32-bit program; in a 64-bit one the slot is 8 bytes and aligns the
    // record to 8, so the packed chopstick is 24.
    EXPECT_EQ(sizeof(packed), sizeof(void*) == 4 ? 12u : 24u);
    EXPECT_EQ(offsetof(padded, mutex), 0u);

    packed table[2];
    EXPECT_EQ(table[0].rng.state, 1u);
    EXPECT_EQ(word(table[1].mutex), 0u);
}

// --- time line ----------------------------------------------------------------

struct time_case {
    double seconds;
    char const* line;
};

// " time = 1.5\n" is the case "1_5".
std::string describe(time_case const& c) { return std::string(c.line).substr(8, std::strlen(c.line) - 9); }
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// time_case.
void PrintTo(time_case const& c, std::ostream* out) { *out << describe(c); }

class TimeLine : public ::testing::TestWithParam<time_case> {};

TEST_P(TimeLine, DefaultStreamFormat)
{
    std::ostringstream out;
    write_time_line(out, GetParam().seconds);
    EXPECT_EQ(out.str(), GetParam().line);
}

// A default stream keeps six significant digits, so 12.345678 is rounded to 12.3457; it drops
// trailing zeros and turns to exponent form from 1e+06 upwards.
INSTANTIATE_TEST_SUITE_P(Values, TimeLine,
                         ::testing::Values(time_case{12.345678, " time = 12.3457\n"},
                                           time_case{7.5, " time = 7.5\n"},
                                           time_case{0.0, " time = 0\n"},
                                           time_case{123456789.0, " time = 1.23457e+08\n"},
                                           time_case{-0.25, " time = -0.25\n"}),
                         testing::described());

TEST(ElapsedSeconds, MicrosecondsBecomeSeconds)
{
    using namespace boost::posix_time;
    ptime const start(boost::gregorian::date(2026, 1, 1), microseconds(0));
    EXPECT_DOUBLE_EQ(elapsed_seconds(start, start + microseconds(12345678)), 12.345678);
    // Thirty days are 2592000000000 microseconds, far beyond 32 bits, so a narrow intermediate
    // value would show here.
    EXPECT_DOUBLE_EQ(elapsed_seconds(start, start + seconds(3600 * 24 * 30)), 2592000.0);
    // A clock set back shows as a negative time.
    EXPECT_DOUBLE_EQ(elapsed_seconds(start, start - milliseconds(1500)), -1.5);
}

// --- a mutex that tells what was done to it --------------------------------------

// try_lock fails as often as failures_left says, then succeeds.
struct scripted_mutex {
    // Only try_lock uses this up, one per failed call; lock ignores it.
    int failures_left = 0;
    int locks = 0, try_locks = 0, unlocks = 0;
    bool held = false;

    scripted_mutex() = default;
    // A copy would keep counters of its own, and the test would then read a mutex that the lock
    // never touched.
    scripted_mutex(scripted_mutex const&) = delete;

    // Never blocks, even when held, so a wrong sequence of calls shows in the counters instead of
    // hanging the test.
    void lock()
    {
        ++locks;
        held = true;
    }
    bool try_lock()
    {
        ++try_locks;
        if (failures_left > 0) {
            --failures_left;
            return false;
        }
        held = true;
        return true;
    }
    void unlock()
    {
        ++unlocks;
        held = false;
    }
};

// --- owning_lock and scoped_guard --------------------------------------------

TEST(OwningLock, MisuseRaisesLockError)
{
    scripted_mutex m;
    {
        // Deferred, so the lock starts without ownership and the unlock below has nothing to
        // release.
        owning_lock<scripted_mutex> lock(m, std::defer_lock);
        EXPECT_THROW(lock.unlock(), boost::lock_error);
        lock.lock();
        EXPECT_THROW(lock.lock(), boost::lock_error);
        EXPECT_THROW(lock.try_lock(), boost::lock_error);
        // Still one lock and no try: the refused calls raised before they reached the mutex.
        EXPECT_EQ(m.locks, 1);
        EXPECT_EQ(m.try_locks, 0);
    }
    EXPECT_EQ(m.unlocks, 1) << "the owning lock releases once on destruction";
}

TEST(OwningLock, DestroyingANonOwningLockDoesNothing)
{
    scripted_mutex m;
    {
        owning_lock<scripted_mutex> lock(m, std::defer_lock);
        m.failures_left = 1;
        EXPECT_FALSE(lock.try_lock());
        EXPECT_FALSE(lock.owns_lock());
    }
    EXPECT_EQ(m.unlocks, 0);
    {
        // After an explicit unlock the destructor must not release again, so the count ends at 1
        // and not 2.
        owning_lock<scripted_mutex> lock(m, std::defer_lock);
        lock.lock();
        lock.unlock();
    }
    EXPECT_EQ(m.unlocks, 1);
}

TEST(OwningLock, ReleasesWhileAnExceptionPasses)
{
    cs_mutex m;
    try {
        // Declared inside the try block, so unwinding destroys it, and with that releases m,
        // before the handler runs.
        owning_lock<cs_mutex> lock(m, std::defer_lock);
        lock.lock();
        throw std::runtime_error("meal interrupted");
    } catch (std::runtime_error const&) {
    }
    EXPECT_TRUE(m.try_lock()) << "the mutex was left held";
    m.unlock();
}

TEST(ScopedGuard, HoldsExactlyForItsLifetime)
{
    counting_mutex m;
    {
        scoped_guard<counting_mutex> guard(m);
        EXPECT_EQ(word(m), 0x80000001u);
    }
    EXPECT_EQ(word(m), 0u);
}

// --- lock_pair ------------------------------------------------------------------

struct counting_yield {
    // Static because lock_pair takes the yield policy as a type. The count therefore outlives a
    // test, and each user resets it first.
    static inline std::atomic<int> count{0};
    static void yield() { ++count; }
};

// The first mutex is taken by a blocking lock and the second by try_lock; when that succeeds at
// once, nothing is released or retried.
TEST(LockPair, TwoFreeMutexesTakeOneAttemptAndNoYield)
{
    scripted_mutex a, b;
    counting_yield::count = 0;
    {
        owning_lock<scripted_mutex> first(a, std::defer_lock), second(b, std::defer_lock);
        lock_pair<true, counting_yield>(first, second);
        EXPECT_TRUE(first.owns_lock());
        EXPECT_TRUE(second.owns_lock());
    }
    EXPECT_EQ(a.locks, 1);
    EXPECT_EQ(a.try_locks, 0);
    EXPECT_EQ(b.locks, 0);
    EXPECT_EQ(b.try_locks, 1);
    EXPECT_EQ(counting_yield::count, 0);
}

class LockPairFailures : public ::testing::TestWithParam<int> {};

// Attempts alternate: odd ones block on the first and try the second, even
// ones the other way round; a yield follows every failed attempt, only when
// the build yields.
TEST_P(LockPairFailures, KFailedAttemptsGiveKYields)
{
    int const k = GetParam();
    for (bool const yields : {true, false}) {
        scripted_mutex a, b;
        // The k failures are shared out by attempt. For k = 3, b fails in attempts 1 and 3 and a
        // in attempt 2; attempt 4 then blocks on b and gets a. That makes two blocking locks on
        // each mutex, four in all.
        b.failures_left = (k + 1) / 2; // tried in attempts 1, 3, 5, ...
        a.failures_left = k / 2;       // tried in attempts 2, 4, ...
        counting_yield::count = 0;
        // Declared after the mutexes and so destroyed before them. Both locks still own their
        // mutex during the checks below, so the unlocks counted come from failed attempts alone.
        owning_lock<scripted_mutex> first(a, std::defer_lock), second(b, std::defer_lock);
        if (yields)
            lock_pair<true, counting_yield>(first, second);
        else
            lock_pair<false, counting_yield>(first, second);

        EXPECT_EQ(counting_yield::count, yields ? k : 0);
        EXPECT_EQ(a.locks + b.locks, k + 1) << "one blocking lock per attempt";
        EXPECT_EQ(a.locks, k / 2 + 1);
        EXPECT_EQ(b.locks, (k + 1) / 2);
        EXPECT_EQ(a.unlocks + b.unlocks, k) << "each failed attempt releases what it blocked on";
        EXPECT_TRUE(a.held && b.held);
        EXPECT_TRUE(first.owns_lock() && second.owns_lock());
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, LockPairFailures, ::testing::Values(1, 2, 3, 8),
                         ::testing::PrintToStringParamName());

// The blocking lock on the first has already succeeded when the second raises, so lock_pair must
// give the first back on the way out. The second keeps b, which it owned before the call.
TEST(LockPair, ReleasesTheFirstWhenTryingTheSecondRaises)
{
    scripted_mutex a, b;
    owning_lock<scripted_mutex> first(a, std::defer_lock), second(b, std::defer_lock);
    second.lock(); // misuse: second already owns, so its try_lock raises
    EXPECT_THROW((lock_pair<false>(first, second)), boost::lock_error);
    EXPECT_FALSE(first.owns_lock());
    EXPECT_FALSE(a.held);
}

// Records, at each yield, whether the first mutex had been given back.
struct observe_first_free {
    static inline counting_mutex* first = nullptr;
    static inline std::atomic<int> yields{0};
    static inline std::atomic<bool> first_was_free{true};
    // Runs on the thread inside lock_pair, so first must be set before that thread starts. A
    // nonzero word means that m1 is held or claimed; the flag only ever turns false here, so one
    // bad yield stays visible to the end.
    static void yield()
    {
        if (word(*first) != 0)
            first_was_free = false;
        ++yields;
    }
};

// With the second mutex held elsewhere, the first attempt gives the first
// mutex back, and the second attempt blocks on the second mutex.
template <bool Yields>
void second_mutex_held_elsewhere()
{
    watchdog guard("lock_pair with the second mutex held");
    counting_mutex m1, m2;
    // Held by the main thread, so the philosopher's try_lock on m2 fails and leaves the word at
    // 0x80000001.
    m2.lock();

    observe_first_free::first = &m1;
    observe_first_free::yields = 0;
    observe_first_free::first_was_free = true;

    std::atomic<bool> done{false};
    std::thread philosopher([&] {
        // Both locks go out of scope when the thread's function ends, so the join below also
        // guarantees that the two mutexes were released.
        owning_lock<counting_mutex> first(m1, std::defer_lock), second(m2, std::defer_lock);
        lock_pair<Yields, observe_first_free>(first, second);
        EXPECT_TRUE(first.owns_lock() && second.owns_lock());
        done = true;
    });

    // The philosopher now waits in m2's lock, counted, holding nothing.
    while (word(m2) != 0x80000002u)
        std::this_thread::yield();
    EXPECT_EQ(word(m1), 0u) << "the first mutex is free while the second is awaited";
    EXPECT_FALSE(done);

    // The philosopher can now take m2 and then finds m1 free, so the second attempt succeeds and
    // only the first is followed by a yield.
    m2.unlock();
    philosopher.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(word(m1), 0u) << "released when the lock objects went out of scope";
    EXPECT_EQ(word(m2), 0u);
    EXPECT_EQ(observe_first_free::yields, Yields ? 1 : 0);
    EXPECT_TRUE(observe_first_free::first_was_free);
}

TEST(LockPair, SecondMutexHeldElsewhereYielding) { second_mutex_held_elsewhere<true>(); }
TEST(LockPair, SecondMutexHeldElsewhereNotYielding) { second_mutex_held_elsewhere<false>(); }

} // namespace
} // namespace forkbench
