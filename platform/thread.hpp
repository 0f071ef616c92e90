#pragma once
// Threads on the Windows kernel, for the builds that have no thread library
// built for Windows: what the driver relies on of one, and nothing more.
//
// A thread object starts its thread when it is constructed on a function
// and its arguments (copied; a boost::ref argument stays a reference), moves
// into a slot leaving the source empty, joins without a time limit, and
// detaches its thread when destroyed unjoined. A thread the kernel refuses
// raises thread_resource_error. An exception that leaves the function ends
// the process through the standard terminate function.

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/thread/exceptions.hpp>

namespace forkbench::platform {

// What the kernel runs on a new thread: a function of one pointer.
using thread_start = unsigned(__stdcall*)(void*);

// A new running thread, or null when it cannot be made.
void* start_thread(thread_start start, void* argument) noexcept;
// Waits, without a time limit, until the thread has ended; then lets it go.
void join_thread(void* handle) noexcept;
// Lets the thread run on unwatched.
void detach_thread(void* handle) noexcept;
// Gives up the rest of the time slice (Sleep(0)).
void yield() noexcept;

class thread {
public:
    thread() noexcept = default;

    template <class Function, class... Arguments>
    explicit thread(Function function, Arguments... arguments)
    {
        using call = std::tuple<Function, Arguments...>;
        auto record = std::make_unique<call>(std::move(function), std::move(arguments)...);
        handle_ = start_thread(&run<call>, record.get());
        if (handle_ == nullptr)
            throw boost::thread_resource_error();
        record.release(); // the thread owns it now
    }

    thread(thread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    thread& operator=(thread&& other) noexcept
    {
        if (this != &other) {
            if (handle_ != nullptr)
                detach_thread(handle_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    thread(thread const&) = delete;
    thread& operator=(thread const&) = delete;

    ~thread()
    {
        if (handle_ != nullptr)
            detach_thread(handle_);
    }

    bool joinable() const noexcept { return handle_ != nullptr; }

    void join() noexcept
    {
        if (handle_ != nullptr)
            join_thread(std::exchange(handle_, nullptr));
    }

private:
    // noexcept: an exception that leaves the function ends the process.
    template <class Call>
    static unsigned __stdcall run(void* argument) noexcept
    {
        std::unique_ptr<Call> const call(static_cast<Call*>(argument));
        std::apply([](auto& function, auto&... arguments) { function(arguments...); }, *call);
        return 0;
    }

    void* handle_ = nullptr;
};

} // namespace forkbench::platform
