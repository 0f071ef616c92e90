#pragma once
// Critical section on the Windows kernel's own, set up without a spin count.

#include "platform/windows.hpp"

namespace forkbench::platform {

struct critical_section {
    CRITICAL_SECTION section_;
};

inline void initialize(critical_section& section) noexcept { InitializeCriticalSection(&section.section_); }
inline void destroy(critical_section& section) noexcept { DeleteCriticalSection(&section.section_); }
inline void enter(critical_section& section) noexcept { EnterCriticalSection(&section.section_); }
inline bool try_enter(critical_section& section) noexcept { return TryEnterCriticalSection(&section.section_) != 0; }
inline void leave(critical_section& section) noexcept { LeaveCriticalSection(&section.section_); }

} // namespace forkbench::platform
