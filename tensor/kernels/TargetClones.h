#pragma once

// Functions compiled once per instruction set, the loader picking the clone the CPU runs through an
// ifunc resolver. The thread sanitizer instruments those resolvers too, and they run while the
// program is relocated, before its runtime exists: every binary would crash before main. Such builds
// keep the baseline clone alone; the source of every clone is the same, so nothing the sanitizer
// looks at changes.
#if defined(__SANITIZE_THREAD__)
#define PARLUNE_TARGET_CLONES(...)
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PARLUNE_TARGET_CLONES(...)
#endif
#endif
#ifndef PARLUNE_TARGET_CLONES
#define PARLUNE_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
