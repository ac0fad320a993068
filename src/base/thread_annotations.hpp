#pragma once

// Which mutex guards which state, written so that Clang's -Wthread-safety can read
// it and every other compiler ignores it. The mutexes are port::Mutex
// (base/mutex.hpp), which the analysis knows. Use GUARDED_BY(mu_) on a member that
// is read or written only with mu_ held, REQUIRES(mu_) on a private function that
// expects the caller to hold it, and EXCLUDES(mu_) on a function that takes it
// itself.

#if defined(__clang__)
#define HM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HM_THREAD_ANNOTATION(scoped_lockable)
#define ACQUIRE(...) HM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define GUARDED_BY(x) HM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HM_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) HM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) HM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
