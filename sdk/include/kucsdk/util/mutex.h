// Lock types the thread-safety analysis understands: Mutex and SharedMutex wrap the standard
// mutexes as capabilities, and the scoped guards below take and give them back. Any thread;
// they add nothing at run time to the standard types they wrap. The daemon uses them too.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kucsdk/util/thread_annotations.h"

namespace zarvo::tov::sdk {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { _mu.lock(); }
    void unlock() RELEASE() { _mu.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return _mu.try_lock(); }

    // The wrapped mutex, for a std::unique_lock that a std::condition_variable waits on.
    // UniqueLock does that for its users; nothing else should need it.
    std::mutex& native() RETURN_CAPABILITY(this) { return _mu; }

  private:
    std::mutex _mu;
};

class CAPABILITY("mutex") SharedMutex {
  public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { _mu.lock(); }
    void unlock() RELEASE() { _mu.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return _mu.try_lock(); }
    void lock_shared() ACQUIRE_SHARED() { _mu.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { _mu.unlock_shared(); }
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return _mu.try_lock_shared(); }

  private:
    std::shared_mutex _mu;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : _mu(mu) { _mu.lock(); }
    ~MutexLock() RELEASE() { _mu.unlock(); }
    // Takes over a mutex the caller has locked (after a successful try_lock, say).
    MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : _mu(mu) {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& _mu;
};

// A Mutex held from construction, which may be given back and taken again, and which a
// CondVar waits on. Movable, so that a function may hand its lock on; the analysis does not
// follow a moved lock, so a function that receives one by reference says REQUIRES instead.
class SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : _lk(mu.native()) {}
    // Does not take the mutex yet; lock() does.
    UniqueLock(Mutex& mu, std::defer_lock_t t) EXCLUDES(mu) : _lk(mu.native(), t) {}
    // Takes over a mutex the caller has locked (after a successful try_lock, say).
    UniqueLock(Mutex& mu, std::adopt_lock_t t) REQUIRES(mu) : _lk(mu.native(), t) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(UniqueLock&& other) noexcept = default;
    UniqueLock& operator=(UniqueLock&& other) noexcept = default;

    void lock() ACQUIRE() { _lk.lock(); }
    void unlock() RELEASE() { _lk.unlock(); }
    bool owns_lock() const { return _lk.owns_lock(); }

    // The same for a function that got the lock from its caller and says REQUIRES(mu): the
    // analysis knows such a lock only by the mutex, so the mutex is named again here.
    // Not analysed: the body works on the wrapped mutex, which the analysis does not know as mu.
    void unlock([[maybe_unused]] Mutex& mu) RELEASE(mu) NO_THREAD_SAFETY_ANALYSIS {
        assert(_lk.mutex() == &mu.native());
        _lk.unlock();
    }
    void lock([[maybe_unused]] Mutex& mu) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS {  // ditto
        assert(_lk.mutex() == &mu.native());
        _lk.lock();
    }

    // For CondVar::wait; the mutex is held again when the wait returns.
    std::unique_lock<std::mutex>& native() { return _lk; }

  private:
    std::unique_lock<std::mutex> _lk;
};

// Holds a SharedMutex shared for its scope, or until unlock().
class SCOPED_CAPABILITY SharedLock {
  public:
    explicit SharedLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : _mu(mu) { _mu.lock_shared(); }
    ~SharedLock() RELEASE() {
        if (_held) _mu.unlock_shared();
    }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

    void unlock() RELEASE() {
        _mu.unlock_shared();
        _held = false;
    }

  private:
    SharedMutex& _mu;
    bool _held = true;
};

// Holds a SharedMutex exclusively; may be given back early and taken again.
class SCOPED_CAPABILITY WriteLock {
  public:
    explicit WriteLock(SharedMutex& mu) ACQUIRE(mu) : _mu(mu) { _mu.lock(); }
    ~WriteLock() RELEASE() {
        if (_held) _mu.unlock();
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    void lock() ACQUIRE() {
        _mu.lock();
        _held = true;
    }
    void unlock() RELEASE() {
        _mu.unlock();
        _held = false;
    }
    // As UniqueLock's: for a function that got the lock from its caller and says REQUIRES(mu).
    // Not analysed: the body works on _mu, which the analysis does not know as mu.
    void unlock([[maybe_unused]] SharedMutex& mu) RELEASE(mu) NO_THREAD_SAFETY_ANALYSIS {
        assert(&mu == &_mu);
        unlock();
    }
    void lock([[maybe_unused]] SharedMutex& mu) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS {  // ditto
        assert(&mu == &_mu);
        lock();
    }

  private:
    SharedMutex& _mu;
    bool _held = true;
};

// Waits on a UniqueLock; a std::condition_variable on the wrapped mutex.
class CondVar {
  public:
    void notify_one() noexcept { _cv.notify_one(); }
    void notify_all() noexcept { _cv.notify_all(); }
    void wait(UniqueLock& lk) { _cv.wait(lk.native()); }
    template <typename Pred>
    void wait(UniqueLock& lk, Pred pred) {
        _cv.wait(lk.native(), std::move(pred));
    }
    template <typename Rep, typename Period>
    std::cv_status wait_for(UniqueLock& lk, const std::chrono::duration<Rep, Period>& d) {
        return _cv.wait_for(lk.native(), d);
    }
    template <typename Rep, typename Period, typename Pred>
    bool wait_for(UniqueLock& lk, const std::chrono::duration<Rep, Period>& d, Pred pred) {
        return _cv.wait_for(lk.native(), d, std::move(pred));
    }
    template <typename Clock, typename Duration>
    std::cv_status wait_until(UniqueLock& lk, const std::chrono::time_point<Clock, Duration>& t) {
        return _cv.wait_until(lk.native(), t);
    }
    template <typename Clock, typename Duration, typename Pred>
    bool wait_until(UniqueLock& lk, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
        return _cv.wait_until(lk.native(), t, std::move(pred));
    }

  private:
    std::condition_variable _cv;
};

}  // namespace zarvo::tov::sdk
