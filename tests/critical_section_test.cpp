// The critical section of the platform layer, as every backend must keep it.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/critical_section.hpp"
#include "support/watchdog.hpp"

namespace forkbench::platform {
namespace {

using forkbench::testing::watchdog;

// Checks that a critical section shuts other threads out while it is held and lets them in once it
// is left. SetUp and TearDown give each test its own initialised section, so a test must have left
// it and joined its threads before its body ends.
class CriticalSection : public ::testing::Test {
protected:
    void SetUp() override { initialize(section); }
    void TearDown() override { destroy(section); }
    critical_section section;
};

TEST_F(CriticalSection, TryEnterFailsWhileAnotherThreadHoldsItAndSucceedsAfter)
{
    watchdog guard("try-enter against a holder");
    enter(section);
    bool while_held = true;
    // The attempt runs on another thread because the holder's own would test re-entry. The
    // immediate join lets a plain bool carry the result back.
    std::thread([&] { while_held = try_enter(section); }).join();
    EXPECT_FALSE(while_held);
    leave(section);
    bool after = false;
    std::thread([&] {
        after = try_enter(section);
        if (after)
            leave(section);
    }).join();
    EXPECT_TRUE(after);
}

TEST_F(CriticalSection, EnterWaitsForTheHolder)
{
    watchdog guard("enter waits");
    enter(section);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        enter(section);
        entered = true;
        leave(section);
    });
    // The loop is bounded because entered should stay false until the section is left; it ends
    // early if the other thread gets in.
    for (int i = 0; i < 100 && !entered; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(entered);
    leave(section);
    other.join();
    EXPECT_TRUE(entered);
}

TEST_F(CriticalSection, ExcludesUnderContention)
{
    watchdog guard("exclusion under contention");
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    long counter = 0; // deliberately not atomic: only the section guards it
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Even sums enter by waiting and odd ones by polling, so neighbouring threads use
                // different ways in for the same round number.
                if ((i + t) % 2 == 0) {
                    enter(section);
                } else {
                    while (!try_enter(section))
                        std::this_thread::yield();
                }
                // Read and write are separate steps, so an overlap loses a count: two threads that
                // both see 41 both write 42, and the total misses 160000.
                long const seen = counter;
                counter = seen + 1;
                leave(section);
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(counter, long{threads} * rounds);
}

} // namespace
} // namespace forkbench::platform
