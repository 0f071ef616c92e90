// counting_mutex, word by word.

#include <thread>

#include <gtest/gtest.h>

#include "locks/counting_mutex.hpp"
#include "support/case_names.hpp"
#include "support/latch.hpp"
#include "support/lock_word_access.hpp"
#include "support/recorded_events_test.hpp"
#include "support/recording_events.hpp"
#include "support/watchdog.hpp"
#include "support/word_cases.hpp"

namespace forkbench {
namespace {

using events = testing::recording_events<struct counting_tag>;
using mutex = basic_counting_mutex<events>;
using testing::await;
using testing::force_word;
using testing::unlock_case;
using testing::word;
using testing::word_case;

// Drives a counting mutex through its states and checks the raw lock word after each step. The top
// bit marks it held and the low bits count claims, the holder's included, so one holder with one
// waiter reads 0x80000002. The parameterised tests force a word and make a single call; the
// threaded ones reach such words through real waiting. The event log counts creations, waits and
// signals, and awaiting it together with the word puts the threads in a known order.
class CountingMutex : public testing::recorded_events_test<events> {
protected:
    testing::watchdog guard{"counting mutex test"};
};

TEST_F(CountingMutex, FreshLockAndUnlock)
{
    {
        mutex m;
        m.lock();
        EXPECT_EQ(word(m), 0x80000001u);
        m.unlock();
        EXPECT_EQ(word(m), 0u);
    }
    EXPECT_EQ(log.creation_attempts, 0);
    EXPECT_EQ(log.closed, 0) << "destruction made a kernel call";
}

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from CountingMutex.
class CountingTryLock : public CountingMutex, public ::testing::WithParamInterface<word_case> {};

TEST_P(CountingTryLock, Words)
{
    mutex m;
    force_word(m, GetParam().before);
    EXPECT_EQ(m.try_lock(), GetParam().result);
    EXPECT_EQ(word(m), GetParam().after);
    EXPECT_EQ(log.creation_attempts, 0);
    // No thread owns the forced claims, so none would give them back; the word returns to zero
    // before m is destroyed.
    force_word(m, 0);
}

INSTANTIATE_TEST_SUITE_P(States, CountingTryLock,
                         ::testing::Values(word_case{"free", 0, 0x80000001u, true},
                                           word_case{"held", 0x80000001u, 0x80000001u, false},
                                           word_case{"held, waiters", 0x80000003u, 0x80000003u, false},
                                           word_case{"free, two claims", 2, 0x80000003u, true}),
                         testing::described());

class CountingUnlock : public CountingMutex, public ::testing::WithParamInterface<unlock_case> {};

TEST_P(CountingUnlock, SignalsWheneverAClaimRemains)
{
    {
        mutex m;
        force_word(m, GetParam().before);
        // From 0x80000005 the held bit and one claim go, leaving 4, and one signal is sent however
        // many claims remain.
        m.unlock();
        EXPECT_EQ(word(m), GetParam().after);
        EXPECT_EQ(log.signals, GetParam().signals);
        EXPECT_EQ(log.created, GetParam().signals);
        force_word(m, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(States, CountingUnlock,
                         ::testing::Values(unlock_case{0x80000001u, 0, 0}, unlock_case{0x80000002u, 1, 1},
                                           unlock_case{0x80000005u, 4, 1}),
                         testing::described());

TEST_F(CountingMutex, TwoThreadSequence)
{
    mutex m;
    m.lock();
    testing::gate release_b;
    std::thread b([&] {
        m.lock();
        EXPECT_EQ(word(m), 0x80000001u) << "the waiter's claim became the holder's";
        release_b.wait();
        m.unlock();
    });
    // The word shows that b has added its claim, the log that it has reached the wait; unlocking
    // before both hold would leave the order of events open.
    await([&] { return word(m) == 0x80000002u && log.waits == 1; });
    m.unlock();
    await([&] { return word(m) == 0x80000001u; });
    EXPECT_EQ(log.signals, 1);
    release_b.open();
    b.join();
    EXPECT_EQ(word(m), 0u);
    EXPECT_EQ(log.created, 1);
    EXPECT_EQ(log.signals, 1) << "the last unlock had nobody to wake";
}

TEST_F(CountingMutex, WokenWaiterBeatenByANewcomerWaitsAgain)
{
    mutex m;
    testing::gate newcomer_done;
    // Set before the waiter starts. Only the first wait is held back, which keeps the word at 1
    // long enough to be checked and taken by try_lock.
    log.after_wait = [&](int n) {
        if (n == 1)
            newcomer_done.wait(); // hold the woken waiter back
    };
    m.lock();
    std::thread waiter([&] {
        m.lock();
        m.unlock();
    });
    await([&] { return word(m) == 0x80000002u && log.waits == 1; });
    m.unlock();
    EXPECT_EQ(word(m), 1u);
    EXPECT_TRUE(m.try_lock()) << "a newcomer takes the free mutex";
    EXPECT_EQ(word(m), 0x80000002u);
    newcomer_done.open();
    // The waiter found the mutex held and slept again without adding a second claim, which would
    // have made the word 0x80000003.
    await([&] { return log.waits == 2; });
    EXPECT_EQ(word(m), 0x80000002u) << "the waiter stays counted";
    m.unlock();
    EXPECT_EQ(log.signals, 2) << "the newcomer's unlock signals again";
    waiter.join();
    EXPECT_EQ(word(m), 0u);
}

TEST_F(CountingMutex, PastDeadlineOnAHeldMutexTimesOut)
{
    mutex m;
    m.lock();
    EXPECT_FALSE(m.timed_lock(utc_now() - boost::posix_time::seconds(1)));
    EXPECT_EQ(word(m), 0x80000001u) << "the claim was withdrawn";
    // A deadline one second in the past becomes a timeout of 0, not a negative number wrapped to a
    // huge unsigned one.
    EXPECT_EQ(log.wait_timeouts(), std::vector<std::uint32_t>{0});
    m.unlock();
    EXPECT_EQ(word(m), 0u);
    EXPECT_EQ(log.signals, 0);
}

TEST_F(CountingMutex, PastDeadlineOnAFreeMutexTakesIt)
{
    mutex m;
    EXPECT_TRUE(m.timed_lock(utc_now() - boost::posix_time::seconds(1)));
    EXPECT_EQ(word(m), 0x80000001u);
    EXPECT_EQ(log.waits, 0) << "the deadline is consulted only when waiting";
    m.unlock();
}

} // namespace
} // namespace forkbench
