// Clang's thread-safety attributes as macros, so that a clang build with -Wthread-safety checks
// at compile time that guarded fields are touched only under their mutex or on their thread.
// Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define QUORVELLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVELLE_THREAD_ANNOTATION(x)
#endif

// A type that can be held: a mutex, or the right to run on one thread.
#define QUORVELLE_CAPABILITY(name) QUORVELLE_THREAD_ANNOTATION(capability(name))
// An object that holds a capability from its construction to its destruction.
#define QUORVELLE_SCOPED_CAPABILITY QUORVELLE_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only while `x` is held.
#define QUORVELLE_GUARDED_BY(x) QUORVELLE_THREAD_ANNOTATION(guarded_by(x))
// A function that must be called with `...` held.
#define QUORVELLE_REQUIRES(...) QUORVELLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that must be called without `...` held (it takes it itself).
#define QUORVELLE_EXCLUDES(...) QUORVELLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUORVELLE_ACQUIRE(...) QUORVELLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUORVELLE_RELEASE(...) QUORVELLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function after whose return `x` is known to be held (it checks, or aborts).
#define QUORVELLE_ASSERT_CAPABILITY(x) QUORVELLE_THREAD_ANNOTATION(assert_capability(x))
// For the rare function the analysis cannot follow; say why where it is used.
#define QUORVELLE_NO_THREAD_SAFETY_ANALYSIS QUORVELLE_THREAD_ANNOTATION(no_thread_safety_analysis)
