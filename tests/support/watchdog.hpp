#pragma once
// A test that could hang arms a watchdog: if the scope is still running when
// the time is up, the process is ended with a message naming the test, so a
// lost wake-up fails the suite instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "locks/thread_sanitizer.hpp"

namespace forkbench::testing {

class watchdog {
public:
    explicit watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60))
        : what_(std::move(what)), thread_([this, limit] { watch(limit); })
    {
    }

    ~watchdog()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        done_changed_.notify_one();
        thread_.join();
    }

    watchdog(watchdog const&) = delete;
    watchdog& operator=(watchdog const&) = delete;

private:
    void watch(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!done_changed_.wait_for(hold, limit * slowdown(), [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: '%s' still running after %lld s: a thread is stuck\n",
                         what_.c_str(), static_cast<long long>((limit * slowdown()).count()));
            std::fflush(stderr);
            std::_Exit(3);
        }
    }

    // Sanitised builds run many times slower.
    static int slowdown()
    {
#if defined(FORKBENCH_TSAN)
        return 10;
#else
        return 1;
#endif
    }

    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace forkbench::testing
