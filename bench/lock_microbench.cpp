// Lock microbenchmarks. Read them as ratios within one run: each family has
// a floor or a reference (std::mutex, one locked read-modify-write each way,
// raw futex hand-offs) measured side by side with our kinds.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness/lcg_rand.hpp"
#include "harness/lock_objects.hpp"
#include "harness/lock_pair.hpp"
#include "locks/bts_mutex.hpp"
#include "locks/counting_mutex.hpp"
#include "locks/cs_mutex.hpp"
#include "platform/event.hpp"

namespace {

using namespace forkbench;

template <class Mutex>
void uncontended(benchmark::State& state)
{
    Mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}

// The floor of any lock: one locked instruction to take, one to release.
void uncontended_atomic_pair(benchmark::State& state)
{
    std::atomic<std::uint32_t> word{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(word.exchange(1));
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(word.exchange(0));
    }
}

// The floor of a mutex: one locked instruction to take, one to release.
class atomic_pair_mutex {
public:
    atomic_pair_mutex() = default;
    atomic_pair_mutex(atomic_pair_mutex const&) = delete;
    atomic_pair_mutex& operator=(atomic_pair_mutex const&) = delete;

    void lock() noexcept
    {
        while (word_.exchange(1) != 0) {
        }
    }
    bool try_lock() noexcept { return word_.exchange(1) == 0; }
    void unlock() noexcept { word_.exchange(0); }

private:
    std::atomic<std::uint32_t> word_{0};
};

// One philosopher's meal on a table of its own: both mutexes free, so this
// is the uncontended path the programs spend most meals on.
template <class Mutex>
void meal(benchmark::State& state)
{
    struct seat {
        Mutex mutex;
        lcg_rand rng;
    } left, right;
    for (auto _ : state) {
        owning_lock<Mutex> left_lock(left.mutex, std::defer_lock);
        owning_lock<Mutex> right_lock(right.mutex, std::defer_lock);
        lock_pair<false>(left_lock, right_lock);
        left.rng.next();
        right.rng.next();
    }
    benchmark::DoNotOptimize(left.rng.state + right.rng.state);
}

// Threads share one mutex around a tiny critical section.
template <class Mutex>
void contended(benchmark::State& state)
{
    static Mutex mutex;
    static std::uint64_t guarded = 0;
    for (auto _ : state) {
        mutex.lock();
        ++guarded;
        benchmark::ClobberMemory();
        mutex.unlock();
    }
    benchmark::DoNotOptimize(guarded);
}

// Two threads hand a turn back and forth through two of our events.
void pingpong_event(benchmark::State& state)
{
    platform::event_handle const ping = platform::create_event();
    platform::event_handle const pong = platform::create_event();
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            platform::wait_event(ping, platform::infinite_timeout);
            if (stop.load())
                return;
            platform::set_event(pong);
        }
    });
    for (auto _ : state) {
        platform::set_event(ping);
        platform::wait_event(pong, platform::infinite_timeout);
    }
    stop.store(true);
    platform::set_event(ping);
    partner.join();
    platform::close_event(ping);
    platform::close_event(pong);
}

long raw_futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value)
{
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value,
                   nullptr, nullptr, 0);
}

// The same hand-off through one futex word and nothing else: the floor.
void pingpong_futex(benchmark::State& state)
{
    constexpr std::uint32_t mine = 0, partners = 1, done = 2;
    std::atomic<std::uint32_t> turn{mine};
    std::thread partner([&] {
        for (;;) {
            std::uint32_t seen;
            while ((seen = turn.load()) == mine)
                raw_futex(turn, FUTEX_WAIT, mine);
            if (seen == done)
                return;
            turn.store(mine);
            raw_futex(turn, FUTEX_WAKE, 1);
        }
    });
    for (auto _ : state) {
        turn.store(partners);
        raw_futex(turn, FUTEX_WAKE, 1);
        while (turn.load() == partners)
            raw_futex(turn, FUTEX_WAIT, partners);
    }
    turn.store(done);
    raw_futex(turn, FUTEX_WAKE, 1);
    partner.join();
}

BENCHMARK(uncontended<counting_mutex>)->Name("uncontended/counting");
BENCHMARK(uncontended<bts_mutex>)->Name("uncontended/bts");
BENCHMARK(uncontended<cs_mutex>)->Name("uncontended/cs");
BENCHMARK(uncontended<std::mutex>)->Name("uncontended/std");
BENCHMARK(uncontended_atomic_pair)->Name("uncontended/atomic_pair");

BENCHMARK(meal<counting_mutex>)->Name("meal/counting");
BENCHMARK(meal<bts_mutex>)->Name("meal/bts");
BENCHMARK(meal<cs_mutex>)->Name("meal/cs");
BENCHMARK(meal<std::mutex>)->Name("meal/std");
BENCHMARK(meal<atomic_pair_mutex>)->Name("meal/atomic_pair");

BENCHMARK(pingpong_event)->Name("pingpong/event")->UseRealTime();
BENCHMARK(pingpong_futex)->Name("pingpong/futex")->UseRealTime();

BENCHMARK(contended<counting_mutex>)->Name("contended/counting")->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(contended<bts_mutex>)->Name("contended/bts")->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(contended<cs_mutex>)->Name("contended/cs")->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(contended<std::mutex>)->Name("contended/std")->ThreadRange(2, 8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
