#pragma once

// A stretch of a source file compiled for an instruction set beyond the baseline, whose functions are
// called only after the CPU was found to have it. GCC takes the set for the functions that follow
// from `#pragma GCC target`; clang ignores that pragma and takes it as an attribute pushed on every
// function declared in the region. Both forms give the region's functions the same features, so the
// intrinsics they use (and the vector types they pass between always-inline helpers) are allowed.
//
//     PARLUNE_TARGET_REGION_BEGIN("avx2,fma")
//     ...
//     PARLUNE_TARGET_REGION_END

#define PARLUNE_TARGET_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define PARLUNE_TARGET_REGION_BEGIN(features)                                                                          \
    PARLUNE_TARGET_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define PARLUNE_TARGET_REGION_END PARLUNE_TARGET_PRAGMA(clang attribute pop)
#else
#define PARLUNE_TARGET_REGION_BEGIN(features)                                                                          \
    PARLUNE_TARGET_PRAGMA(GCC push_options) PARLUNE_TARGET_PRAGMA(GCC target(features))
#define PARLUNE_TARGET_REGION_END PARLUNE_TARGET_PRAGMA(GCC pop_options)
#endif
