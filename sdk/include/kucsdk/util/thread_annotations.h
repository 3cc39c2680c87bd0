// Attribute macros for clang's thread-safety analysis (-Wthread-safety): they name the lock
// that guards a field and the locks a function needs, takes or gives back, so that the
// compiler checks the locking written in the comments. They expand to nothing for compilers
// without the analysis, GCC among them. The daemon uses the same header.
#pragma once

#if defined(__clang__)
#define TOVFS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVFS_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks (a mutex wrapper).
#define CAPABILITY(x) TOVFS_THREAD_ANNOTATION(capability(x))
// A class that takes a lock in its constructor and gives it back in its destructor.
#define SCOPED_CAPABILITY TOVFS_THREAD_ANNOTATION(scoped_lockable)

// The field may be read or written only with the lock held (shared for reads).
#define GUARDED_BY(x) TOVFS_THREAD_ANNOTATION(guarded_by(x))
// What the pointer field points at is guarded; the pointer itself is not.
#define PT_GUARDED_BY(x) TOVFS_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order between lock fields.
#define ACQUIRED_BEFORE(...) TOVFS_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOVFS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the locks (exclusively, or at least shared).
#define REQUIRES(...) TOVFS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TOVFS_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the locks and returns with them held.
#define ACQUIRE(...) TOVFS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TOVFS_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))

// The function gives back locks the caller held.
#define RELEASE(...) TOVFS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TOVFS_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TOVFS_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// The function takes the locks when it returns the given value (true for try_lock).
#define TRY_ACQUIRE(...) TOVFS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TOVFS_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) TOVFS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) TOVFS_THREAD_ANNOTATION(lock_returned(x))

// The analysis does not look into this function; each use says why on its line.
#define NO_THREAD_SAFETY_ANALYSIS TOVFS_THREAD_ANNOTATION(no_thread_safety_analysis)
