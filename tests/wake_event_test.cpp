// The lazily created wake event and the time-out of a deadline.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "locks/wake_event.hpp"
#include "support/case_names.hpp"
#include "support/recording_events.hpp"

namespace forkbench {
namespace {

using namespace boost::posix_time;
using events = testing::recording_events<struct wake_event_tag>;

// --- remaining_timeout_ms -----------------------------------------------------

struct timeout_case {
    char const* what;
    std::int64_t ahead_us; // deadline minus now
    // Zero for a deadline that is now or past; otherwise the whole milliseconds plus one, capped
    // at 0xFFFFFFFE.
    std::uint32_t expected_ms;
};

std::string describe(timeout_case const& c) { return c.what; }
// GoogleTest finds this by argument-dependent lookup and prints the case's name on failure instead
// of its bytes.
void PrintTo(timeout_case const& c, std::ostream* out) { *out << c.what; }

class RemainingTimeout : public ::testing::TestWithParam<timeout_case> {};

TEST_P(RemainingTimeout, RoundsUpAndNeverWraps)
{
    // Passing a fixed now keeps the clock out of the calculation, so each result can be compared
    // exactly.
    deadline const now(boost::gregorian::date(2026, 12, 21), hours(7));
    EXPECT_EQ(remaining_timeout_ms(now + microseconds(GetParam().ahead_us), now), GetParam().expected_ms)
        << GetParam().what;
}

// A whole millisecond still gains one: 1000 us gives 1 + 1 = 2, and 2500 us gives 2 + 1 = 3. At
// the upper edge, 0xFFFFFFFD * 1000 - 1 us holds 0xFFFFFFFC whole milliseconds and gives
// 0xFFFFFFFD. The last two cases would wrap to a short wait if the count were simply cut to 32
// bits.
INSTANTIATE_TEST_SUITE_P(
    Deadlines, RemainingTimeout,
    ::testing::Values(timeout_case{"now", 0, 0}, timeout_case{"past", -5'000, 0},
                      timeout_case{"1 us", 1, 1}, timeout_case{"999 us", 999, 1},
                      timeout_case{"1000 us", 1000, 2}, timeout_case{"2500 us", 2500, 3},
                      timeout_case{"just fits", std::int64_t{0xFFFFFFFD} * 1000 - 1, 0xFFFFFFFDu},
                      timeout_case{"first that does not fit", std::int64_t{0xFFFFFFFE} * 1000, 0xFFFFFFFEu},
                      timeout_case{"beyond 32 bits", std::int64_t{0x1'0000'0005} * 1000, 0xFFFFFFFEu},
                      timeout_case{"a century", std::int64_t{100} * 365 * 24 * 3600 * 1'000'000, 0xFFFFFFFEu}),
    testing::described());

// Both ways of saying "no deadline" must map to the infinite value: Boost's sentinel time and
// positive infinity.
TEST(RemainingTimeout, NoDeadlineIsTheInfiniteTimeOut)
{
    EXPECT_EQ(remaining_timeout_ms(::boost::detail::get_system_time_sentinel()), platform::infinite_timeout);
    EXPECT_EQ(remaining_timeout_ms(deadline(pos_infin), utc_now()), platform::infinite_timeout);
}

TEST(RemainingTimeout, ReadsTheUtcClock)
{
    EXPECT_EQ(remaining_timeout_ms(utc_now() - seconds(1)), 0u);
    // Whatever a loaded machine spends between the two readings of the clock
    // is missing from what is left, and nothing more.
    ptime const before = utc_now();
    std::uint32_t const ms = remaining_timeout_ms(before + milliseconds(500));
    auto const spent = static_cast<std::uint32_t>((utc_now() - before).total_milliseconds());
    EXPECT_GE(ms, spent < 499 ? 499 - spent : 0u);
    EXPECT_LE(ms, 501u);
}

// --- the slot -----------------------------------------------------------------------

class WakeEvent : public ::testing::Test {
protected:
    // The log is reached through static functions and so outlives a test; without the reset,
    // counts would carry over from the one before.
    void SetUp() override { events::reset(); }
    // Bound before SetUp runs, so the tests rely on reset() clearing this same object rather than
    // replacing it.
    testing::event_log& log = events::log();
};

TEST_F(WakeEvent, CreatedOnFirstNeedOnly)
{
    {
        basic_wake_event<events> slot;
        // Constructing the slot must not even attempt a creation; the first get_handle does that.
        EXPECT_EQ(log.creation_attempts, 0);
        auto const first = slot.get_handle();
        auto const again = slot.get_handle();
        EXPECT_EQ(first, again);
        EXPECT_EQ(log.created, 1);
        slot.close();
        EXPECT_EQ(log.closed, 1);
        slot.close();
        EXPECT_EQ(log.closed, 1) << "a second close does nothing";
    }
    {
        basic_wake_event<events> untouched;
        untouched.close();
    }
    EXPECT_EQ(log.closed, 1) << "closing an empty slot makes no call";
}

TEST_F(WakeEvent, RefusedCreationLeavesTheSlotEmpty)
{
    basic_wake_event<events> slot;
    // Refuses the first attempt only, so the second call in this test can succeed.
    log.refuse_creation = [](int n) { return n == 1; };
    EXPECT_THROW(slot.get_handle(), boost::thread_resource_error);
    // A refused attempt counts as an attempt but not as a created event.
    EXPECT_EQ(log.created, 0);
    bool created = false;
    EXPECT_NE(slot.get_handle(created), nullptr) << "a later call tries again";
    EXPECT_TRUE(created);
    EXPECT_EQ(log.created, 1);
    slot.close();
    EXPECT_EQ(log.open(), 0);
}

TEST_F(WakeEvent, SignalStaysForTheNextWait)
{
    basic_wake_event<events> slot;
    // Signalled twice before anyone has asked for the handle: the signal must be kept for a waiter
    // that arrives later.
    slot.signal();
    slot.signal();
    auto const handle = slot.get_handle();
    // A deadline one second in the past turns the wait into a poll, so the test never blocks. The
    // first poll consumes the signal and the second finds nothing.
    EXPECT_TRUE(decltype(slot)::wait_until(handle, utc_now() - seconds(1))) << "time-out 0 still takes it";
    EXPECT_FALSE(decltype(slot)::wait_until(handle, utc_now() - seconds(1))) << "two signals count as one";
    EXPECT_EQ(log.wait_timeouts(), (std::vector<std::uint32_t>{0, 0}));
    slot.close();
}

TEST_F(WakeEvent, TimedWaitEndsNoEarlierThanTheDeadline)
{
    basic_wake_event<events> slot;
    auto const handle = slot.get_handle();
    deadline const until = utc_now() + milliseconds(60);
    EXPECT_FALSE(decltype(slot)::wait_until(handle, until));
    // This is why time-outs round up: a wait cut down to whole milliseconds could return just
    // before the deadline.
    EXPECT_GE(utc_now(), until);
    slot.close();
}

TEST_F(WakeEvent, RacingCreatorsShareOneEvent)
{
    constexpr int threads = 8;
    for (int round = 0; round < 50; ++round) {
        // Each round starts from zero counts, so the checks on open events below concern this
        // round's slot alone.
        events::reset();
        basic_wake_event<events> slot;
        std::atomic<int> ready{0};
        std::vector<platform::event_handle> seen(threads);
        std::vector<std::thread> racers;
        for (int t = 0; t < threads; ++t) {
            racers.emplace_back([&, t] {
                ++ready;
                // Holds every thread until all eight have started, so that their first calls to
                // get_handle overlap as much as possible.
                while (ready < threads)
                    std::this_thread::yield();
                // Each thread writes only its own element of a vector sized beforehand, and the
                // joins come before the reads, so no lock is needed.
                seen[t] = slot.get_handle();
            });
        }
        for (auto& r : racers)
            r.join();
        for (auto const h : seen)
            ASSERT_EQ(h, seen[0]);
        // Several threads may each have created an event, so the test checks how many remain open,
        // not how many were made.
        EXPECT_EQ(log.open(), 1) << "losers close their own events";
        slot.close();
        EXPECT_EQ(log.open(), 0);
    }
}

} // namespace
} // namespace forkbench
