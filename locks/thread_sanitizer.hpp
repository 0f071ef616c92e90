#pragma once
// FORKBENCH_TSAN is defined when this translation unit is built under
// ThreadSanitizer, by either compiler. ThreadSanitizer does not see atomics
// written in inline assembly, so sanitised builds take the portable form of
// such operations instead; and a sanitised program runs many times slower,
// which the tests' time limits allow for.

#if defined(__SANITIZE_THREAD__)
#define FORKBENCH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FORKBENCH_TSAN 1
#endif
#endif
