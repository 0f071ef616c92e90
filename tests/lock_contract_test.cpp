// The lock contract, for every mutex kind.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/lock_kinds.hpp"
#include "support/watchdog.hpp"

namespace forkbench {
namespace {

using namespace std::chrono_literals;
using testing::watchdog;

// Puts each lock kind through the same checks using nothing but lock, try_lock and unlock, so no
// test depends on how a kind stores its state. They go from a single thread, through one holder
// and one rival, to eight threads mixing both ways of acquiring.
template <class Kind>
class LockContract : public ::testing::Test {
protected:
    using Mutex = typename Kind::mutex;
};

TYPED_TEST_SUITE(LockContract, testing::every_lock_kind);

TYPED_TEST(LockContract, FreshMutexIsFree)
{
    typename TestFixture::Mutex m;
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    EXPECT_TRUE(m.try_lock()) << "free again after unlock";
    m.unlock();
}

TYPED_TEST(LockContract, OthersCannotTakeAHeldMutex)
{
    watchdog guard("held mutex");
    typename TestFixture::Mutex m;
    m.lock();
    std::atomic<bool> got{false};
    bool tried = true;
    std::thread other([&] {
        // The try comes before the blocking lock, while the main thread still holds m. The plain
        // bool is read only after the join.
        tried = m.try_lock();
        m.lock();
        got = true;
        m.unlock();
    });
    // Gives a lock that wrongly returns early time to set got.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got) << "lock returned while another thread held the mutex";
    m.unlock();
    other.join();
    EXPECT_FALSE(tried);
    EXPECT_TRUE(got);
}

TYPED_TEST(LockContract, MutualExclusionUnderContention)
{
    watchdog guard("mutual exclusion");
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    typename TestFixture::Mutex m;
    std::uint64_t guarded = 0; // plain: ordering comes from the mutex alone
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // A third of the rounds poll with try_lock, so both ways of acquiring compete with
                // each other.
                if ((i + t) % 3 == 0) {
                    while (!m.try_lock())
                        std::this_thread::yield();
                } else {
                    m.lock();
                }
                // fetch_add returns the number inside before this thread, which is 0 unless two
                // hold the mutex at once.
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                ++guarded;
                // Must come before the unlock; otherwise the next holder could still see 1 and
                // report an overlap that never happened.
                inside.fetch_sub(1);
                m.unlock();
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(guarded, std::uint64_t{threads} * rounds);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}


} // namespace
} // namespace forkbench
