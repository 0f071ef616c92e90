#pragma once
// A one-shot gate that test threads wait at until the test opens it.

#include <condition_variable>
#include <mutex>

namespace forkbench::testing {

class gate {
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Spins (yielding) until pred holds.
template <class Pred>
void await(Pred pred)
{
    while (!pred())
        std::this_thread::yield();
}

} // namespace forkbench::testing
