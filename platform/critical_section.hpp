#pragma once
// Critical section: a plain blocking mutex without spinning set up, embedded in
// its owner. initialize before the first enter, destroy after the last leave;
// those two never overlap the other calls. Not recursive.
//
// Each backend defines struct critical_section and the five inline functions
//   void initialize(critical_section&) noexcept;  // ready and free
//   void destroy(critical_section&) noexcept;
//   void enter(critical_section&) noexcept;       // returns holding it
//   bool try_enter(critical_section&) noexcept;   // true: now held; never blocks
//   void leave(critical_section&) noexcept;       // the holder releases it

#if defined(__linux__)
#include "platform/critical_section_linux.hpp"
#elif defined(_WIN32)
#include "platform/critical_section_windows.hpp"
#else
#error "no critical-section backend for this platform"
#endif
