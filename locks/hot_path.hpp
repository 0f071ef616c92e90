#pragma once
// Markers for the two halves of every lock operation. The uncontended meal
// runs only hot-path code, which must end up inside the caller with no call
// and no stack frame; whatever can sleep, create an event or throw is a slow
// path, kept out of line so that it does not bloat its callers past the
// compilers' inlining limits.

#if defined(__GNUC__) || defined(__clang__)
#define FORKBENCH_HOT_PATH [[gnu::always_inline]] inline
#define FORKBENCH_SLOW_PATH [[gnu::noinline, gnu::cold]]
#else
#define FORKBENCH_HOT_PATH inline
#define FORKBENCH_SLOW_PATH
#endif
