// The futex-based event of the Linux backend: what only that backend can meet.

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "platform/event.hpp"
#include "support/event_fixture.hpp"
#include "support/watchdog.hpp"

namespace forkbench::platform {
namespace {

using namespace std::chrono_literals;
using forkbench::testing::watchdog;
using steady = std::chrono::steady_clock;

using Event = forkbench::testing::EventTest;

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

} // namespace
} // namespace forkbench::platform
