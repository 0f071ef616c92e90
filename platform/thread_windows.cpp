// Threads of the Windows kernel, started through the C runtime, which sets
// up its own state for a thread that uses it (the console stream).

#include "platform/thread.hpp"

#include <process.h>

#include "platform/windows.hpp"

namespace forkbench::platform {

void* start_thread(thread_start start, void* argument) noexcept
{
    std::uintptr_t const handle = _beginthreadex(nullptr, 0, start, argument, 0, nullptr);
    return reinterpret_cast<void*>(handle); // 0 when the kernel refused the thread
}

void join_thread(void* handle) noexcept
{
    WaitForSingleObject(static_cast<HANDLE>(handle), INFINITE);
    CloseHandle(static_cast<HANDLE>(handle));
}

void detach_thread(void* handle) noexcept { CloseHandle(static_cast<HANDLE>(handle)); }

void yield() noexcept { Sleep(0); }

} // namespace forkbench::platform
