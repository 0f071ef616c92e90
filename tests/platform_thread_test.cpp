// The Windows backend's thread object, as the driver relies on it where the
// build has no thread library: started on construction, arguments copied or
// held by reference, moved into a slot, joined without a time limit,
// detached when destroyed unjoined; a refused thread raises
// thread_resource_error, and an escaping exception ends the process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/ref.hpp>
#include <gtest/gtest.h>

#include "platform/thread.hpp"
#include "support/watchdog.hpp"

namespace forkbench::platform {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct table_entry {
    std::int32_t number = 0;
    std::atomic<bool> started{false};
};

void seat(std::int32_t number, table_entry& left, table_entry& right)
{
    left.number = number;
    right.number = -number;
    left.started = true;
}

TEST(PlatformThread, StartsOnConstructionWithTheNumberCopiedAndTheEntriesByReference)
{
    testing::watchdog guard("a started thread");
    table_entry left, right;
    std::uint32_t number = 7;
    thread t(seat, number, boost::ref(left), boost::ref(right));
    number = 9; // the thread has its own copy
    auto const until = steady::now() + 10s;
    while (!left.started && steady::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(left.started) << "running before join is called";
    t.join();
    EXPECT_EQ(left.number, 7);
    EXPECT_EQ(right.number, -7) << "the same entry, not a copy of it";
    EXPECT_FALSE(t.joinable());
}

TEST(PlatformThread, MovesIntoASlotLeavingTheSourceEmpty)
{
    testing::watchdog guard("moved threads");
    std::vector<table_entry> entries(3);
    thread slots[3];
    for (int n = 0; n < 3; ++n) {
        EXPECT_FALSE(slots[n].joinable()) << "default-constructed: no thread";
        thread started(seat, static_cast<std::uint32_t>(n + 1), boost::ref(entries[n]), boost::ref(entries[(n + 1) % 3]));
        EXPECT_TRUE(started.joinable());
        slots[n] = std::move(started);
        EXPECT_FALSE(started.joinable()) << "the source is empty after the move";
        EXPECT_TRUE(slots[n].joinable());
    }
    for (thread& t : slots)
        t.join();
    for (auto const& e : entries)
        EXPECT_TRUE(e.started);
}

TEST(PlatformThread, JoinWaitsForTheEndWithoutATimeLimit)
{
    testing::watchdog guard("join");
    std::atomic<bool> done{false};
    auto const start = steady::now();
    thread t([&done] {
        std::this_thread::sleep_for(300ms);
        done = true;
    });
    t.join();
    EXPECT_TRUE(done);
    EXPECT_GE(steady::now() - start, 300ms);
}

TEST(PlatformThread, DestroyedUnjoinedItDetaches)
{
    testing::watchdog guard("a detached thread");
    std::atomic<bool> go{false}, done{false};
    {
        thread t([&] {
            while (!go)
                std::this_thread::sleep_for(1ms);
            done = true;
        });
    } // destroyed while it runs: the process goes on, and so does the thread
    go = true;
    auto const until = steady::now() + 10s;
    while (!done && steady::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done);
}

// A 32-bit process has room for only so many thread stacks: the kernel
// refuses a thread long before the address space runs out in a 64-bit one.
TEST(PlatformThread, ARefusedThreadRaisesThreadResourceError)
{
    if (sizeof(void*) != 4)
        GTEST_SKIP() << "a 64-bit process does not run out of room for threads";
    testing::watchdog guard("threads until refused", 120s);
    std::atomic<bool> release{false};
    std::vector<thread> held;
    bool refused = false;
    for (int n = 0; n < 20000 && !refused; ++n) {
        try {
            held.emplace_back([&release] {
                while (!release)
                    std::this_thread::sleep_for(10ms);
            });
        } catch (boost::thread_resource_error const&) {
            refused = true;
        }
    }
    release = true;
    for (thread& t : held)
        t.join();
    EXPECT_TRUE(refused) << held.size() << " threads and none refused";
    EXPECT_GT(held.size(), 10u);
}

TEST(PlatformThread, AnExceptionLeavingTheFunctionEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            thread t([] { throw std::runtime_error("out of a philosopher"); });
            t.join();
            std::this_thread::sleep_for(5s);
        },
        "terminate called after throwing an instance of 'std::runtime_error'");
}

} // namespace
} // namespace forkbench::platform
