// The auto-reset event of the platform layer.

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "platform/event.hpp"
#include "support/watchdog.hpp"

namespace forkbench::platform {
namespace {

using namespace std::chrono_literals;
using forkbench::testing::watchdog;
using steady = std::chrono::steady_clock;

class Event : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(event, nullptr); }
    void TearDown() override { close_event(event); }
    event_handle event = create_event();
};

TEST_F(Event, StartsUnsignalled) { EXPECT_FALSE(wait_event(event, 0)); }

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

// A signal handler that interrupts the futex sleep must not end the wait early
// nor make it report a signal that was not given.
extern "C" void ignore_signal(int) {}

TEST_F(Event, InterruptedWaitsGoOn)
{
    watchdog guard("interrupted waits");
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the futex call sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> timed_result{true};
    std::atomic<bool> started{false};
    steady::duration timed_elapsed{};
    std::thread timed([&] {
        started = true;
        auto const start = steady::now();
        timed_result = wait_event(event, 300);
        timed_elapsed = steady::now() - start;
    });
    while (!started)
        std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(30ms);
        pthread_kill(timed.native_handle(), SIGUSR1);
    }
    timed.join();
    EXPECT_FALSE(timed_result);
    EXPECT_GE(timed_elapsed, 300ms);

    std::atomic<bool> woken{false};
    std::thread forever([&] {
        EXPECT_TRUE(wait_event(event, infinite_timeout));
        woken = true;
    });
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        pthread_kill(forever.native_handle(), SIGUSR1);
    }
    EXPECT_FALSE(woken);
    set_event(event);
    forever.join();
    EXPECT_TRUE(woken);
    sigaction(SIGUSR1, &previous, nullptr);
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
