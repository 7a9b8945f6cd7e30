#pragma once
// Clang's thread-safety annotations: say which mutex guards a member and which functions need it
// held, and clang (-Wthread-safety, on in every clang build) checks each access at compile time.
// Under GCC they expand to nothing. Thread-safety: compile-time only.
//
//   Mutex mu_;
//   int count_ GW_GUARDED_BY(mu_) = 0;
//   void bumpLocked() GW_REQUIRES(mu_);
//
// Lambdas that read guarded members under a held lock (condition-variable predicates) carry the
// annotation too: [&]() GW_REQUIRES(mu_) { return count_ == 0; }

#if defined(__clang__)
#define GW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GW_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are capabilities (mutexes) named `x` in the diagnostics.
#define GW_CAPABILITY(x) GW_THREAD_ANNOTATION(capability(x))
// On a class: an RAII holder of a capability (a scoped lock).
#define GW_SCOPED_CAPABILITY GW_THREAD_ANNOTATION(scoped_lockable)

// On a data member: read and written only with `x` held.
#define GW_GUARDED_BY(x) GW_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read and written only with `x` held.
#define GW_PT_GUARDED_BY(x) GW_THREAD_ANNOTATION(pt_guarded_by(x))

// On a mutex member: the order in which mutexes are taken.
#define GW_ACQUIRED_BEFORE(...) GW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define GW_ACQUIRED_AFTER(...) GW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the capabilities (REQUIRES) or must not hold them (EXCLUDES).
#define GW_REQUIRES(...) GW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define GW_REQUIRES_SHARED(...) GW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define GW_EXCLUDES(...) GW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes (ACQUIRE) or gives up (RELEASE) the capabilities; without arguments,
// on a member function, the object itself.
#define GW_ACQUIRE(...) GW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define GW_ACQUIRE_SHARED(...) GW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define GW_RELEASE(...) GW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define GW_RELEASE_SHARED(...) GW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: takes the capability when it returns `result` (try_lock).
#define GW_TRY_ACQUIRE(...) GW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the capability is held after it returns (checked at run time, or not at all).
#define GW_ASSERT_CAPABILITY(x) GW_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the capability `x`.
#define GW_RETURN_CAPABILITY(x) GW_THREAD_ANNOTATION(lock_returned(x))

// On a function: not checked. Only where the analysis cannot follow, with a comment why.
#define GW_NO_THREAD_SAFETY_ANALYSIS GW_THREAD_ANNOTATION(no_thread_safety_analysis)
