// The auto-reset event of the platform layer, as every backend must keep it.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// Starts `count` threads that each wait without a time-out, and returns once
// all of them have had time to fall asleep in the wait.
class Sleepers {
public:
    Sleepers(event_handle event, int count)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, event] {
                ++ready_;
                EXPECT_TRUE(wait_event(event, infinite_timeout));
                ++released_;
            });
        while (ready_ < count)
            std::this_thread::yield();
        std::this_thread::sleep_for(settle);
    }
    ~Sleepers()
    {
        for (auto& t : threads_)
            t.join();
    }

    // How many have returned once `expected` have or a second has passed.
    int released_after_wait(int expected) const
    {
        auto const until = steady::now() + 1s;
        while (released_ < expected && steady::now() < until)
            std::this_thread::sleep_for(1ms);
        return released_;
    }

    // Long enough for a thread that has counted itself ready to be asleep.
    static constexpr auto settle = 20ms;

private:
    std::atomic<int> ready_{0};
    std::atomic<int> released_{0};
    std::vector<std::thread> threads_;
};

// A signal that finds a sleeper releases it at once: the event does not keep
// it until the sleeper gets to run, so a second signal releases a second
// sleeper instead of falling on a signal still stored.
TEST_F(Event, TwoSignalsBackToBackReleaseTwoSleepers)
{
    watchdog guard("two sleepers, two signals");
    for (int trial = 0; trial < 50; ++trial) {
        Sleepers sleepers(event, 2);
        set_event(event);
        set_event(event);
        int const released = sleepers.released_after_wait(2);
        EXPECT_EQ(released, 2) << "trial " << trial << ": a signal was absorbed";
        for (int left = 2 - released; left > 0; --left)
            set_event(event); // let the test end
        if (released != 2)
            break;
    }
}

// The signal belongs to the sleeper it released: a wait that starts after it
// finds the event unsignalled.
TEST_F(Event, ASignalThatReleasesASleeperIsNotStored)
{
    watchdog guard("a later wait does not take a sleeper's signal");
    for (int trial = 0; trial < 50; ++trial) {
        Sleepers sleepers(event, 1);
        set_event(event);
        bool const taken = wait_event(event, 0);
        EXPECT_FALSE(taken) << "trial " << trial << ": a later wait took the sleeper's signal";
        EXPECT_EQ(sleepers.released_after_wait(1), taken ? 0 : 1);
        if (taken) {
            set_event(event); // let the test end
            break;
        }
    }
}

// Signals racing time-outs: each signal is taken exactly once, by a waiter
// (also one that timed out just as the signal chose it) or, when it was
// stored, by the main thread. The next signal is given only once the last
// is accounted for, so that none can fall on a stored one. The waiters start
// together and go on for a time, not a count, so that their time-outs meet
// each other and the signals however fast the machine runs them; afterwards
// the sleepers' queue must still be whole.
TEST_F(Event, TimedOutSleepersNeitherLoseNorDoubleSignals)
{
    watchdog guard("time-outs racing signals");
    constexpr int waiter_count = 16;
    std::atomic<int> taken_by_waiters{0};
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int w = 0; w < waiter_count; ++w)
        waiters.emplace_back([&, w] {
            ++ready;
            while (ready < waiter_count)
                std::this_thread::yield();
            // Time-outs of 1 and 2 ms, so that they expire at different moments.
            while (!stop)
                if (wait_event(event, 1 + w % 2))
                    ++taken_by_waiters;
        });
    while (ready < waiter_count)
        std::this_thread::yield();
    int taken_by_main = 0;
    int given = 0;
    bool accounted = true;
    auto const end = steady::now() + 1500ms;
    while (accounted && steady::now() < end) {
        int const before = taken_by_waiters;
        set_event(event);
        ++given;
        auto const until = steady::now() + 2s;
        accounted = false;
        for (int look = 0; !accounted && steady::now() < until; ++look) {
            if (look > given % 4)
                std::this_thread::sleep_for(std::chrono::microseconds(50 * (given % 8)));
            if (taken_by_waiters > before)
                accounted = true;
            else if (wait_event(event, 0)) {
                ++taken_by_main;
                accounted = true;
            }
        }
        EXPECT_TRUE(accounted) << "signal " << given << " was lost";
        EXPECT_EQ(taken_by_waiters + taken_by_main, given) << "signal " << given << " was taken twice";
    }
    stop = true;
    for (auto& t : waiters)
        t.join();
    EXPECT_FALSE(wait_event(event, 0)) << "a signal was left over";
    EXPECT_EQ(taken_by_waiters + taken_by_main, given);
    EXPECT_GT(taken_by_waiters, 0) << "the race never released a sleeper";

    // Every signal still reaches a sleeper that is really queued.
    Sleepers sleepers(event, 3);
    for (int n = 1; n <= 3; ++n) {
        set_event(event);
        int const released = sleepers.released_after_wait(n);
        EXPECT_EQ(released, n) << "a signal went to a sleeper that had left the queue";
        for (int left = n - released; left > 0; --left)
            set_event(event); // let the test end, if it can
    }
}

// As with a Windows event, the thread whose wait a signal released may close
// the event the moment its wait returns, although the signaller may not have
// left set_event yet: nothing the signaller does after the release may touch
// the event. (A sanitiser sees the fault in the first round that has it.)
TEST(EventHandles, ClosingRightAfterAReleasedWaitIsSafe)
{
    watchdog guard("close right after a released wait");
    for (int round = 0; round < 200; ++round) {
        event_handle event = create_event();
        ASSERT_NE(event, nullptr);
        std::atomic<bool> waiting{false};
        std::thread waiter([&] {
            waiting = true;
            EXPECT_TRUE(wait_event(event, infinite_timeout));
            close_event(event);
        });
        while (!waiting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(500)); // asleep in the wait, mostly
        set_event(event);
        waiter.join();
    }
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
