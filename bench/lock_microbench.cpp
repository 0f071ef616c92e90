// Lock microbenchmarks. Read them as ratios within one run: each family has
// a floor or a reference (std::mutex, one locked read-modify-write each way,
// raw futex hand-offs) measured side by side with every kind of the build's
// table of lock kinds.
//
// The process has a second thread from its start to its end. The programs
// always have their philosophers running, and the C library takes cheaper
// paths in a process with one thread (its mutex leaves out the lock prefix),
// so a case measured single-threaded would describe no program, and would
// change with the order of the cases (the first that starts a thread ends it).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness/lcg_rand.hpp"
#include "harness/lock_objects.hpp"
#include "harness/lock_pair.hpp"
#include "forkbench/lock_kinds.hpp"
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

// A thread that does nothing but exist until main ends.
class parked_thread {
public:
    parked_thread()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              released_.wait(lock, [this] { return done_; });
          })
    {
    }
    parked_thread(parked_thread const&) = delete;
    parked_thread& operator=(parked_thread const&) = delete;
    ~parked_thread()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        released_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
    std::thread thread_;
};

template <class... Kinds>
struct register_kinds {
    // Every kind's cases, in the order of the table, family by family; a
    // kind's cases are named by its class (uncontended/counting).
    static void cases()
    {
        (benchmark::RegisterBenchmark(("uncontended/" + std::string(Kinds::case_name)).c_str(),
                                      uncontended<typename Kinds::mutex>),
         ...);
        benchmark::RegisterBenchmark("uncontended/atomic_pair", uncontended_atomic_pair);
        (benchmark::RegisterBenchmark(("meal/" + std::string(Kinds::case_name)).c_str(), meal<typename Kinds::mutex>),
         ...);
        benchmark::RegisterBenchmark("meal/atomic_pair", meal<atomic_pair_mutex>);
        benchmark::RegisterBenchmark("pingpong/event", pingpong_event)->UseRealTime();
        benchmark::RegisterBenchmark("pingpong/futex", pingpong_futex)->UseRealTime();
        (benchmark::RegisterBenchmark(("contended/" + std::string(Kinds::case_name)).c_str(),
                                      contended<typename Kinds::mutex>)
             ->ThreadRange(2, 8)
             ->UseRealTime(),
         ...);
    }
};

} // namespace

int main(int argc, char** argv)
{
    parked_thread const second_thread;
    lock_kinds::all<register_kinds>::cases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
