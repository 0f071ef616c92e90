// bts_mutex, word by word.

#include <thread>

#include <gtest/gtest.h>

#include "locks/bts_mutex.hpp"
#include "support/case_names.hpp"
#include "support/latch.hpp"
#include "support/lock_word_access.hpp"
#include "support/recorded_events_test.hpp"
#include "support/recording_events.hpp"
#include "support/watchdog.hpp"
#include "support/word_cases.hpp"

namespace forkbench {
namespace {

using events = testing::recording_events<struct bts_tag>;
using mutex = basic_bts_mutex<events>;
using testing::await;
using testing::force_word;
using testing::unlock_case;
using testing::word;
using testing::word_case;

// What is or'ed in beside these two bits is the waiter count: L | P | 2 is held, signal pending,
// two waiters.
constexpr std::uint32_t L = locked_bit;
constexpr std::uint32_t P = wake_pending_bit;

class BtsMutex : public testing::recorded_events_test<events> {
protected:
    testing::watchdog guard{"bts mutex test"};
};

// The inner scope destroys the mutex before the log is read, so an event closed by its destruction
// would be counted too.
TEST_F(BtsMutex, FreshLockAndUnlock)
{
    {
        mutex m;
        m.lock();
        EXPECT_EQ(word(m), L);
        m.unlock();
        EXPECT_EQ(word(m), 0u);
    }
    EXPECT_EQ(log.creation_attempts, 0);
    EXPECT_EQ(log.closed, 0);
}

class BtsTryLock : public BtsMutex, public ::testing::WithParamInterface<word_case> {};

TEST_P(BtsTryLock, Words)
{
    mutex m;
    // Forging the word reaches states with waiters without starting threads. A successful try_lock
    // adds only L: P | 2 becomes L | P | 2, with count and pending bit kept.
    force_word(m, GetParam().before);
    EXPECT_EQ(m.try_lock(), GetParam().result) << GetParam().what;
    EXPECT_EQ(word(m), GetParam().after) << GetParam().what;
    EXPECT_EQ(log.creation_attempts, 0);
    force_word(m, 0);
}

INSTANTIATE_TEST_SUITE_P(States, BtsTryLock,
                         ::testing::Values(word_case{"free", 0, L, true}, word_case{"held", L, L, false},
                                           word_case{"held, pending, waiters", L | P | 2, L | P | 2, false},
                                           word_case{"free, pending, two waiters", P | 2, L | P | 2, true}),
                         testing::described());

class BtsUnlock : public BtsMutex, public ::testing::WithParamInterface<unlock_case> {};

// Unlock leaves the count alone, since a waiter takes itself out. L | 7 becomes P | 7 with one
// signal; L | P | 2 becomes P | 2 with none, as one is already under way.
TEST_P(BtsUnlock, SignalsOnlyWhenNoneIsPending)
{
    mutex m;
    force_word(m, GetParam().before);
    m.unlock();
    EXPECT_EQ(word(m), GetParam().after);
    EXPECT_EQ(log.signals, GetParam().signals);
    force_word(m, 0);
}

INSTANTIATE_TEST_SUITE_P(States, BtsUnlock,
                         ::testing::Values(unlock_case{L, 0, 0}, unlock_case{L | 1, P | 1, 1},
                                           unlock_case{L | P | 2, P | 2, 0}, unlock_case{L | 7, P | 7, 1}),
                         testing::described());

TEST_F(BtsMutex, AtMostOneSignalOutstanding)
{
    mutex m;
    force_word(m, L | 3);
    m.unlock();
    EXPECT_EQ(word(m), P | 3);
    // No thread consumes the signal, so P stays set: each round goes from P | 3 to L | P | 3 and
    // back without signalling.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(m.try_lock());
        m.unlock();
    }
    EXPECT_EQ(word(m), P | 3);
    EXPECT_EQ(log.signals, 1);
    force_word(m, 0);
}

TEST_F(BtsMutex, TwoThreadSequence)
{
    mutex m;
    m.lock();
    testing::gate release_b;
    std::thread b([&] {
        m.lock();
        EXPECT_EQ(word(m), L) << "the waiter's count went with its compare-and-swap";
        // Keeps b inside the lock, so that the main thread can observe the word at exactly L
        // before b releases it.
        release_b.wait();
        m.unlock();
    });
    // The count alone is not enough: it can be visible before the thread has reached its wait.
    await([&] { return word(m) == (L | 1) && log.waits == 1; });
    m.unlock();
    await([&] { return word(m) == L; });
    release_b.open();
    b.join();
    EXPECT_EQ(word(m), 0u);
    EXPECT_EQ(log.created, 1);
    // Only the first unlock signals; b's own unlock finds no waiter counted and takes L straight
    // to 0.
    EXPECT_EQ(log.signals, 1);
}

TEST_F(BtsMutex, NewcomerAfterAnUnlock)
{
    mutex m;
    testing::gate newcomer_done;
    // Parks the waiter after its first wait has returned but before it acts on the word, which
    // leaves the newcomer time to take the free lock.
    log.after_wait = [&](int n) {
        if (n == 1)
            newcomer_done.wait();
    };
    m.lock();
    std::thread waiter([&] {
        m.lock();
        m.unlock();
    });
    await([&] { return word(m) == (L | 1) && log.waits == 1; });
    m.unlock();
    EXPECT_EQ(word(m), P | 1);
    EXPECT_TRUE(m.try_lock());
    EXPECT_EQ(word(m), L | P | 1);
    newcomer_done.open();
    // The waiter found the lock taken and went back to sleep. Its second wait shows that it has
    // already dealt with P, so the word can be checked without a race.
    await([&] { return log.waits == 2; });
    EXPECT_EQ(word(m), L | 1) << "the woken waiter cleared only the pending bit";
    m.unlock();
    EXPECT_EQ(log.signals, 2) << "the newcomer's unlock signals again";
    waiter.join();
    EXPECT_EQ(word(m), 0u);
}

TEST_F(BtsMutex, PastDeadlineOnAHeldMutexTimesOut)
{
    mutex m;
    m.lock();
    EXPECT_FALSE(m.timed_lock(utc_now() - boost::posix_time::seconds(1)));
    EXPECT_EQ(word(m), L);
    // A deadline already reached gives a time-out of 0, so the wait only looks. The count is
    // withdrawn afterwards, which is why the unlock below signals nobody.
    EXPECT_EQ(log.wait_timeouts(), std::vector<std::uint32_t>{0});
    m.unlock();
    EXPECT_EQ(word(m), 0u);
    EXPECT_EQ(log.signals, 0);
}

// A free mutex is taken without a wait, so the expired deadline does not matter.
TEST_F(BtsMutex, PastDeadlineOnAFreeMutexTakesIt)
{
    mutex m;
    EXPECT_TRUE(m.timed_lock(utc_now() - boost::posix_time::seconds(1)));
    EXPECT_EQ(word(m), L);
    EXPECT_EQ(log.waits, 0);
    m.unlock();
}

// A refused event in unlock must not leave the pending bit set: no later
// unlock would signal again.
TEST_F(BtsMutex, RefusedSignalInUnlockClearsThePendingBit)
{
    mutex m;
    force_word(m, L | 1);
    // Refuses the first creation only. The waiter is forged and has made no event, so unlock
    // itself must create one in order to signal.
    log.refuse_creation = [](int n) { return n == 1; };
    EXPECT_THROW(m.unlock(), boost::thread_resource_error);
    EXPECT_EQ(word(m), 1u) << "released, the waiter still counted, no signal pending";
    ASSERT_TRUE(m.try_lock());
    // The word goes from L | 1 to P | 1, and the second creation attempt succeeds.
    m.unlock();
    EXPECT_EQ(log.signals, 1) << "the next unlock signals for the waiter";
    force_word(m, 0);
}

} // namespace
} // namespace forkbench
