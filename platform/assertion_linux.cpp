// glibc declares its reporter only while assertions are enabled.
#undef NDEBUG

#include "platform/assertion.hpp"

#include <assert.h>

namespace forkbench::platform {

void assertion_failed(char const* text, char const* file, unsigned line, char const* function) noexcept
{
    // glibc's own reporter: the same message and abort as a failed assert().
    __assert_fail(text, file, line, function);
}

} // namespace forkbench::platform
