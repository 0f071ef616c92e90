// What the two sleeping kinds must both get right: faults in event creation,
// a failed wait, and races in which locks lose wake-ups.

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "locks/bts_mutex.hpp"
#include "locks/counting_mutex.hpp"
#include "support/latch.hpp"
#include "support/lock_word_access.hpp"
#include "support/recording_events.hpp"
#include "support/watchdog.hpp"

namespace forkbench {
namespace {

using namespace std::chrono_literals;
using events = testing::recording_events<struct sleeping_tag>;
using testing::await;
using testing::watchdog;
using testing::word;

template <class Mutex>
class SleepingMutex : public ::testing::Test {
protected:
    void SetUp() override { events::reset(); }
    testing::event_log& log = events::log();
};

using kinds = ::testing::Types<basic_counting_mutex<events>, basic_bts_mutex<events>>;
TYPED_TEST_SUITE(SleepingMutex, kinds);

TYPED_TEST(SleepingMutex, RefusedEventInLockLeavesTheWordAsBefore)
{
    watchdog guard("refused event in lock");
    {
        TypeParam m;
        m.lock();
        std::uint32_t const before = word(m);
        this->log.refuse_creation = [](int) { return true; };
        std::thread other([&] { EXPECT_THROW(m.lock(), boost::thread_resource_error); });
        other.join();
        EXPECT_EQ(word(m), before) << "the failed caller's claim was withdrawn";
        this->log.refuse_creation = nullptr;
        m.unlock();
        EXPECT_EQ(word(m), 0u);
        EXPECT_EQ(this->log.signals, 0) << "no unlock signals for a waiter that left";
    }
    EXPECT_EQ(this->log.open(), 0);
}

// The unlock's own creation is refused while the waiter is still on its way
// to the event: the waiter must find the mutex free instead of sleeping for
// a signal that never came.
TYPED_TEST(SleepingMutex, WaiterOutlivesARefusedSignal)
{
    watchdog guard("waiter after a refused signal", 20s);
    {
        TypeParam m;
        testing::gate waiter_may_create;
        this->log.before_create = [&](int n) {
            if (n == 1)
                waiter_may_create.wait();
        };
        this->log.refuse_creation = [](int n) { return n == 2; };
        m.lock();
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            m.lock();
            got = true;
            m.unlock();
        });
        await([&] { return this->log.creation_attempts == 1; });
        EXPECT_THROW(m.unlock(), boost::thread_resource_error);
        waiter_may_create.open();
        waiter.join();
        EXPECT_TRUE(got);
        EXPECT_EQ(word(m), 0u);
    }
    EXPECT_EQ(this->log.open(), 0);
}

TYPED_TEST(SleepingMutex, FailedWaitEndsTheProcessWithTheAssertionText)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            events::log().waits_fail = true;
            TypeParam m;
            m.lock();
            std::thread other([&] { m.lock(); });
            other.join();
        },
        "timed_lock\\(::boost::detail::get_system_time_sentinel\\(\\)\\)");
}

TYPED_TEST(SleepingMutex, TimedOutWaiterStrandsNobody)
{
    watchdog guard("time-out among blocked waiters", 20s);
    {
        TypeParam m;
        m.lock();
        std::atomic<int> got{0};
        auto blocked = [&] {
            m.lock();
            ++got;
            m.unlock();
        };
        std::thread a(blocked), b(blocked);
        await([&] { return this->log.waits >= 2; });
        std::thread timed([&] {
            EXPECT_FALSE(m.timed_lock(utc_now() + boost::posix_time::milliseconds(30)));
        });
        timed.join();
        m.unlock();
        a.join();
        b.join();
        EXPECT_EQ(got, 2);
        EXPECT_EQ(word(m), 0u);
    }
    EXPECT_EQ(this->log.open(), 0);
}

TYPED_TEST(SleepingMutex, FirstContentionByManyPublishesOneEvent)
{
    watchdog guard("first contention");
    constexpr int threads = 16;
    for (int round = 0; round < 10; ++round) {
        events::reset();
        {
            TypeParam m;
            m.lock();
            std::atomic<int> ready{0};
            std::vector<std::thread> waiters;
            for (int t = 0; t < threads; ++t) {
                waiters.emplace_back([&] {
                    ++ready;
                    while (ready < threads)
                        std::this_thread::yield();
                    m.lock();
                    m.unlock();
                });
            }
            await([&] { return this->log.waits >= threads; });
            EXPECT_EQ(this->log.open(), 1);
            m.unlock();
            for (auto& w : waiters)
                w.join();
            EXPECT_EQ(word(m), 0u);
        }
        EXPECT_EQ(this->log.open(), 0) << "round " << round;
    }
}

// Hammer one mutex with lock, try_lock and short timed_locks; count any
// creation failure that reaches a caller.
template <class Mutex>
struct hammer_result {
    std::uint64_t guarded = 0;
    std::uint64_t entries = 0;
    int lock_failures = 0;
    int unlock_failures = 0;
    bool overlap = false;
    std::uint32_t final_word = 0;
    bool signal_stored = false; // the event held a signal at the end
};

// At rest no thread holds or waits. A bts word may keep wake_pending_bit
// after a waiter gave up once signalled for; the signal must then still be
// in the event, or the next waiter would sleep through it.
template <class Mutex>
::testing::AssertionResult at_rest(hammer_result<Mutex> const& r)
{
    std::uint32_t const pending = std::is_same_v<Mutex, basic_bts_mutex<events>> ? wake_pending_bit : 0u;
    if ((r.final_word & ~pending) != 0)
        return ::testing::AssertionFailure() << "word left at 0x" << std::hex << r.final_word;
    if ((r.final_word & pending) && !r.signal_stored)
        return ::testing::AssertionFailure() << "wake pending, but no signal in the event";
    return ::testing::AssertionSuccess();
}

// How long the workers go on: a number of rounds each, or for a time, so
// that they meet however fast the machine runs them.
struct hammer_length {
    int rounds = 0;
    std::chrono::milliseconds time{0};
};

template <class Mutex>
hammer_result<Mutex> hammer(int threads, hammer_length length)
{
    hammer_result<Mutex> result;
    std::atomic<std::uint64_t> entries{0};
    std::atomic<int> lock_failures{0}, unlock_failures{0}, inside{0}, ready{0};
    std::atomic<bool> overlap{false}, stop{false};
    {
        Mutex m;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                std::minstd_rand pick(static_cast<unsigned>(t + 1));
                // All start together, so that none is done before the last has begun.
                ++ready;
                while (ready < threads)
                    std::this_thread::yield();
                for (int i = 0; length.rounds > 0 ? i < length.rounds : !stop; ++i) {
                    bool held = false;
                    try {
                        switch (pick() % 4) {
                        case 0:
                            held = m.try_lock();
                            break;
                        case 1:
                            held = m.timed_lock(utc_now() + boost::posix_time::microseconds(pick() % 300));
                            break;
                        default:
                            m.lock();
                            held = true;
                        }
                    } catch (boost::thread_resource_error const&) {
                        ++lock_failures;
                    }
                    if (!held)
                        continue;
                    if (inside.fetch_add(1) != 0)
                        overlap = true;
                    ++result.guarded; // plain, guarded by m
                    ++entries;
                    inside.fetch_sub(1);
                    try {
                        m.unlock();
                    } catch (boost::thread_resource_error const&) {
                        ++unlock_failures;
                    }
                }
            });
        }
        if (length.rounds == 0) {
            await([&] { return ready == threads; });
            std::this_thread::sleep_for(length.time);
            stop = true;
        }
        for (auto& w : workers)
            w.join();
        result.final_word = word(m);
        if (result.final_word & wake_pending_bit)
            result.signal_stored = platform::wait_event(detail::lock_word_access::event(m), 0);
    }
    result.entries = entries;
    result.lock_failures = lock_failures;
    result.unlock_failures = unlock_failures;
    result.overlap = overlap;
    return result;
}

// Long enough for the workers to meet in every part of the protocol, time-outs
// and their withdrawals among them, on a fast machine or a sanitised build.
TYPED_TEST(SleepingMutex, MixedStressKeepsCountAndWord)
{
    watchdog guard("mixed stress", 30s);
    auto const r = hammer<TypeParam>(8, {.time = 1500ms});
    EXPECT_FALSE(r.overlap) << "two holders at once";
    EXPECT_EQ(r.guarded, r.entries);
    EXPECT_GT(r.entries, 0u);
    EXPECT_TRUE(at_rest(r));
    EXPECT_EQ(r.lock_failures + r.unlock_failures, 0);
    EXPECT_EQ(this->log.open(), 0);
}

// Refuse the k-th creation, for k = 1, 2, ... until a run never reaches it.
TYPED_TEST(SleepingMutex, CreationFailureSweep)
{
    watchdog guard("creation failure sweep", 240s);
    for (int k = 1; k <= 64; ++k) {
        events::reset();
        this->log.refuse_creation = [k](int n) { return n == k; };
        auto const r = hammer<TypeParam>(4, {.rounds = 3000});
        SCOPED_TRACE(::testing::Message() << "refusing creation " << k);
        EXPECT_FALSE(r.overlap);
        EXPECT_EQ(r.guarded, r.entries);
        EXPECT_TRUE(at_rest(r));
        EXPECT_EQ(r.lock_failures + r.unlock_failures, this->log.refused.load())
            << "each refusal reaches its caller as thread_resource_error";
        EXPECT_EQ(this->log.open(), 0) << "an event leaked";
        if (this->log.refused == 0)
            return; // the run completed without a k-th creation
    }
    ADD_FAILURE() << "every run reached its refused creation";
}

} // namespace
} // namespace forkbench
