// What the reference kinds promise beyond the lock contract: the queue locks
// serve in arrival order, also to a thread that holds two of them; the MCS
// lock's waiters hold their nodes only while they wait; the futex mutex's
// word goes through its three states; and the spinning kinds finish when
// every thread shares one processor.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include "locks/futex_mutex.hpp"
#include "locks/mcs_mutex.hpp"
#include "locks/ticket_mutex.hpp"
#include "locks/ttas_mutex.hpp"
#include "support/watchdog.hpp"

namespace forkbench::detail {

struct state_access {
    // A value that changes when a thread joins the queue.
    static std::uint32_t queue_mark(ticket_mutex const& m) { return m.next_ticket_.load(); }
    static std::uint32_t queue_mark(mcs_mutex const& m) { return m.tail_.load(); }
    // A free ticket mutex whose counters stand at `ticket`.
    static void start_at(ticket_mutex& m, std::uint32_t ticket)
    {
        m.next_ticket_.store(ticket);
        m.now_serving_.store(ticket);
    }
#if !defined(_WIN32)
    static std::uint32_t word(futex_mutex const& m) { return m.word_.load(); }
#endif
};

} // namespace forkbench::detail

namespace forkbench {
namespace {

using detail::state_access;
using testing::watchdog;

// Waits until `done` holds, yielding; the test's watchdog ends a hang.
template <class Done>
void wait_until(Done done)
{
    while (!done())
        std::this_thread::yield();
}

template <class Mutex>
class QueueLock : public ::testing::Test {};

using queue_locks = ::testing::Types<ticket_mutex, mcs_mutex>;
TYPED_TEST_SUITE(QueueLock, queue_locks);

// Waiters that queued one after another while the mutex was held take it in
// that order, each once.
TYPED_TEST(QueueLock, ServesInArrivalOrder)
{
    watchdog guard("arrival order");
    constexpr int waiters = 6;
    TypeParam m;
    std::vector<int> served; // written under m only
    m.lock();
    std::vector<std::thread> threads;
    for (int w = 0; w < waiters; ++w) {
        std::uint32_t const before = state_access::queue_mark(m);
        threads.emplace_back([&m, &served, w] {
            m.lock();
            served.push_back(w);
            m.unlock();
        });
        wait_until([&] { return state_access::queue_mark(m) != before; }); // it has queued
    }
    EXPECT_FALSE(m.try_lock()) << "a held mutex with a queue is refused";
    m.unlock();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(m.try_lock()) << "free once the queue is served";
    m.unlock();
}

// A philosopher's case: one thread holds two mutexes, a waiter queues on
// each, and each is handed to its own waiter whichever is released first.
TYPED_TEST(QueueLock, AHolderOfTwoHandsEachToItsOwnWaiter)
{
    watchdog guard("holder of two");
    for (bool const left_first : {true, false}) {
        TypeParam left, right;
        std::atomic<int> got_left{0}, got_right{0};
        left.lock();
        right.lock();
        std::uint32_t const left_before = state_access::queue_mark(left);
        std::uint32_t const right_before = state_access::queue_mark(right);
        std::thread a([&] { left.lock(); got_left = 1; left.unlock(); });
        std::thread b([&] { right.lock(); got_right = 1; right.unlock(); });
        wait_until([&] {
            return state_access::queue_mark(left) != left_before && state_access::queue_mark(right) != right_before;
        });
        TypeParam& first = left_first ? left : right;
        TypeParam& second = left_first ? right : left;
        std::atomic<int>& first_got = left_first ? got_left : got_right;
        first.unlock();
        wait_until([&] { return first_got.load() == 1; });
        EXPECT_EQ((left_first ? got_right : got_left).load(), 0) << "the other is still held";
        second.unlock();
        a.join();
        b.join();
        EXPECT_EQ(got_left.load() + got_right.load(), 2);
    }
}

// The ticket counters wrap modulo 2^32: a queue drawn across the wrap is
// served in its order, one at a time, and the mutex is free after it.
TEST(TicketMutex, AQueueAcrossTheCountersWrapIsServedInOrder)
{
    watchdog guard("ticket wrap");
    for (std::uint32_t const first : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        ticket_mutex m;
        state_access::start_at(m, first);
        std::vector<int> served; // written under m only
        std::atomic<int> inside{0}, overlaps{0};
        m.lock();
        inside = 1;
        std::vector<std::thread> threads;
        for (int w = 0; w < 4; ++w) {
            std::uint32_t const before = state_access::queue_mark(m);
            threads.emplace_back([&, w] {
                m.lock();
                if (inside.fetch_add(1) != 0)
                    overlaps.fetch_add(1);
                served.push_back(w);
                inside.fetch_sub(1);
                m.unlock();
            });
            wait_until([&] { return state_access::queue_mark(m) != before; });
        }
        EXPECT_FALSE(m.try_lock());
        inside.fetch_sub(1);
        m.unlock();
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(overlaps.load(), 0) << "two held the mutex at once, from " << first;
        EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3})) << "from " << first;
        EXPECT_TRUE(m.try_lock()) << "free after the queue, from " << first;
        m.unlock();
    }
}

std::uint32_t taken_mcs_nodes()
{
    std::uint32_t taken = 0;
    for (auto const& node : detail::mcs_waiters)
        taken += node.taken.load();
    return taken;
}

// A waiter holds a node only while it waits: one each while they queue,
// none once the queue is served.
TEST(McsMutex, AWaiterHoldsANodeOnlyWhileItWaits)
{
    watchdog guard("waiting nodes");
    constexpr std::uint32_t waiters = 8;
    ASSERT_EQ(taken_mcs_nodes(), 0u);
    mcs_mutex m;
    m.lock();
    EXPECT_EQ(taken_mcs_nodes(), 0u) << "an uncontended lock takes none";
    std::vector<std::thread> threads;
    for (std::uint32_t w = 0; w < waiters; ++w) {
        std::uint32_t const before = state_access::queue_mark(m);
        threads.emplace_back([&m] {
            m.lock();
            m.unlock();
        });
        wait_until([&] { return state_access::queue_mark(m) != before; });
    }
    EXPECT_EQ(taken_mcs_nodes(), waiters);
    m.unlock();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken_mcs_nodes(), 0u);
}

// More waiters at once than the table has nodes: every node is held by a
// waiter elsewhere (taken here, as a queue of thousands would). A thread
// that must wait and finds no node still takes the mutex once it is freed,
// rather than searching for a node for good; two threads that pass the
// mutex back and forth meet that wait in almost every round.
TEST(McsMutex, AWaiterWithoutANodeTakesTheFreedMutex)
{
    watchdog guard("no node left");
    ASSERT_EQ(taken_mcs_nodes(), 0u);
    for (auto& node : detail::mcs_waiters)
        node.taken.store(1);
    mcs_mutex m;
    constexpr int rounds = 20000;
    std::uint64_t guarded = 0;
    auto pass_around = [&] {
        for (int i = 0; i < rounds; ++i) {
            std::lock_guard<mcs_mutex> hold(m);
            ++guarded;
        }
    };
    std::thread other(pass_around);
    pass_around();
    other.join();
    EXPECT_EQ(guarded, std::uint64_t{2} * rounds);
    EXPECT_EQ(taken_mcs_nodes(), detail::mcs_waiter_slots) << "no node was given back that was not taken";
    for (auto& node : detail::mcs_waiters)
        node.taken.store(0);
    EXPECT_TRUE(m.try_lock()) << "free, with nobody queued";
    m.unlock();
}

#if !defined(_WIN32)
// The futex word: held without sleepers is 1; a waiter marks it 2 before it
// sleeps; the waiter woken by the unlock takes it as 2 (others may sleep) and
// its unlock, finding nobody, leaves it free.
TEST(FutexMutex, TheWordGoesThroughItsThreeStates)
{
    watchdog guard("futex states");
    futex_mutex m;
    EXPECT_EQ(state_access::word(m), futex_mutex::free);
    m.lock();
    EXPECT_EQ(state_access::word(m), futex_mutex::held);
    std::thread([&m] { EXPECT_FALSE(m.try_lock()) << "held"; }).join();
    EXPECT_EQ(state_access::word(m), futex_mutex::held) << "a failed try_lock changes nothing";

    std::atomic<std::uint32_t> word_while_held{0};
    std::thread waiter([&] {
        m.lock();
        word_while_held = state_access::word(m);
        m.unlock();
    });
    wait_until([&] { return state_access::word(m) == futex_mutex::held_with_sleepers; });
    m.unlock();
    waiter.join();
    EXPECT_EQ(word_while_held.load(), futex_mutex::held_with_sleepers);
    EXPECT_EQ(state_access::word(m), futex_mutex::free);
    m.lock();
    EXPECT_EQ(state_access::word(m), futex_mutex::held) << "uncontended again";
    m.unlock();
}
#endif

// Every thread on one processor, more threads than fit: a spinning waiter
// that never yielded would keep the holder (or the next in the queue) from
// running for whole time slices. The dinners' 32 philosophers on fewer
// processors meet this; here it is made certain.
template <class Mutex>
class OneProcessor : public ::testing::Test {};

using spinning_kinds = ::testing::Types<ticket_mutex, mcs_mutex, ttas_mutex>;
TYPED_TEST_SUITE(OneProcessor, spinning_kinds);

TYPED_TEST(OneProcessor, OversubscribedThreadsFinish)
{
    watchdog guard("one processor", std::chrono::seconds(120));
    constexpr int threads = 8;
    constexpr int rounds = 4000;
    constexpr int holder_yields_every = 16;
#if defined(__linux__)
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
#endif
    TypeParam m;
    std::uint64_t guarded = 0;
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
#if defined(__linux__)
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
#endif
            // All start together, so that they contend from the first round.
            ready.fetch_add(1);
            wait_until([&] { return ready.load() == threads; });
            for (int i = 0; i < rounds; ++i) {
                std::lock_guard<TypeParam> hold(m);
                ++guarded;
                // The holder loses the processor while it holds: every
                // waiter then depends on giving it back.
                if (i % holder_yields_every == 0)
                    std::this_thread::yield();
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(guarded, std::uint64_t{threads} * rounds);
}

} // namespace
} // namespace forkbench
