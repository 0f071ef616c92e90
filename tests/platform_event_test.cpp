// The auto-reset event of the platform layer, as every backend must keep it.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/event.hpp"
#include "support/event_fixture.hpp"
#include "support/watchdog.hpp"

namespace forkbench::platform {
namespace {

using namespace std::chrono_literals;
using forkbench::testing::watchdog;
using steady = std::chrono::steady_clock;

using Event = forkbench::testing::EventTest;

TEST_F(Event, StartsUnsignalled) { EXPECT_FALSE(wait_event(event, 0)); }

TEST_F(Event, ZeroTimeOutOnlyLooks)
{
    watchdog guard("a wait with time-out 0 returns at once");
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(wait_event(event, 0));
    set_event(event);
    EXPECT_TRUE(wait_event(event, 0));
}

TEST_F(Event, SignalWithNobodyWaitingStaysForTheNextWait)
{
    set_event(event);
    EXPECT_TRUE(wait_event(event, 0)) << "a time-out of 0 still consumes a stored signal";
    EXPECT_FALSE(wait_event(event, 0)) << "auto-reset: the wait consumed it";
}

TEST_F(Event, SignalsDoNotAccumulate)
{
    set_event(event);
    set_event(event);
    EXPECT_TRUE(wait_event(event, 0));
    EXPECT_FALSE(wait_event(event, 10));
}

TEST_F(Event, TimedWaitEndsNoEarlierThanItsTimeOut)
{
    for (std::uint32_t const ms : {1u, 20u, 120u}) {
        auto const start = steady::now();
        EXPECT_FALSE(wait_event(event, ms));
        EXPECT_GE(steady::now() - start, std::chrono::milliseconds(ms)) << ms << " ms";
    }
}

TEST_F(Event, SignalWakesASleeper)
{
    watchdog guard("signal wakes a sleeper");
    std::atomic<bool> woken{false};
    std::thread sleeper([&] {
        EXPECT_TRUE(wait_event(event, infinite_timeout));
        woken = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(woken);
    set_event(event);
    sleeper.join();
    EXPECT_TRUE(woken);
    EXPECT_FALSE(wait_event(event, 0)) << "the sleeper consumed the signal";
}

TEST_F(Event, OneSignalReleasesExactlyOneOfTwoSleepers)
{
    watchdog guard("one signal, two sleepers");
    std::atomic<int> woken{0};
    auto sleep = [&] {
        EXPECT_TRUE(wait_event(event, infinite_timeout));
        ++woken;
    };
    std::thread a(sleep), b(sleep);
    std::this_thread::sleep_for(50ms);
    set_event(event);
    auto const until = steady::now() + 5s;
    while (woken == 0 && steady::now() < until)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(woken, 1);
    set_event(event);
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
}

TEST(EventHandles, EachCreationIsADistinctEvent)
{
    event_handle a = create_event();
    event_handle b = create_event();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    set_event(a);
    EXPECT_FALSE(wait_event(b, 0));
    EXPECT_TRUE(wait_event(a, 0));
    close_event(a);
    close_event(b);
}

} // namespace
} // namespace forkbench::platform
