// The C runtime declares its reporter only while assertions are enabled.
#undef NDEBUG

#include "platform/assertion.hpp"

#include <assert.h>
#include <stdlib.h>

namespace forkbench::platform {

void assertion_failed(char const* text, char const* file, unsigned line, char const* /*function*/) noexcept
{
    // The runtime's own reporter: the same message and abnormal end as a failed assert().
    _assert(text, file, line);
    abort();
}

} // namespace forkbench::platform
