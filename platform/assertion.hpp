#pragma once
// An assertion that stays active in every build: the condition is always
// evaluated, and a false one writes the C runtime's assertion message and ends
// the process abnormally.

namespace forkbench::platform {

[[noreturn]] void assertion_failed(char const* text, char const* file, unsigned line,
                                   char const* function) noexcept;

} // namespace forkbench::platform

#define FORKBENCH_ASSERT(expr)                                                                     \
    ((expr) ? void(0)                                                                             \
            : ::forkbench::platform::assertion_failed(#expr, __FILE__, __LINE__, __func__))
