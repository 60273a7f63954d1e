// SPDX-License-Identifier: Apache-2.0
// Clang's thread-safety attributes, spelled as macros so GCC builds see nothing. The clang
// check (-Wthread-safety, run in CI) proves at compile time that every field marked
// GUARDED_BY(mu) is touched only with mu held, and that REQUIRES / EXCLUDES contracts on
// functions hold at every call site.
#pragma once

#if defined(__clang__)
#define TOLVEX_TSA(x) __attribute__((x))
#else
#define TOLVEX_TSA(x)
#endif

#define CAPABILITY(x) TOLVEX_TSA(capability(x))
#define SCOPED_CAPABILITY TOLVEX_TSA(scoped_lockable)
#define GUARDED_BY(x) TOLVEX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TOLVEX_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TOLVEX_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOLVEX_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TOLVEX_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOLVEX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOLVEX_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOLVEX_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TOLVEX_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TOLVEX_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) TOLVEX_TSA(lock_returned(x))
// For the rare function the analysis cannot follow (say why beside it).
#define NO_THREAD_SAFETY_ANALYSIS TOLVEX_TSA(no_thread_safety_analysis)
