// Auto-reset event on a Windows kernel event. The handle is carried in the
// layer's opaque event_handle; nothing is allocated besides the kernel object.

#include "platform/event.hpp"

#include "platform/windows.hpp"

namespace forkbench::platform {

static_assert(INFINITE == infinite_timeout, "the layer's infinite time-out is the kernel's");
static_assert(sizeof(HANDLE) == sizeof(event_handle), "a handle fits the slot");

namespace {

HANDLE native(event_handle event) noexcept { return reinterpret_cast<HANDLE>(event); }

} // namespace

event_handle create_event() noexcept
{
    // No security attributes, auto-reset, initially unsignalled, unnamed; null on failure.
    return reinterpret_cast<event_handle>(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

void set_event(event_handle event) noexcept { SetEvent(native(event)); }

bool wait_event(event_handle event, std::uint32_t timeout_ms) noexcept
{
    return WaitForSingleObject(native(event), timeout_ms) == WAIT_OBJECT_0;
}

void close_event(event_handle event) noexcept { CloseHandle(native(event)); }

} // namespace forkbench::platform
