// TovfsFlock: the flock(2) table of one inode, kept inside this daemon only (never sent to the
// store). Each open file is one owner, named by a 64-bit value. FUSE workers call it from the
// flock handler and when an open file is released; a blocking request waits here for an unlock.
#pragma once

#include <sys/file.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "common/util.h"

namespace zarvo::tov::tovfs2 {

class TovfsFlock {
  public:
    TovfsFlock() = default;
    TovfsFlock(const TovfsFlock&) = delete;
    TovfsFlock& operator=(const TovfsFlock&) = delete;

    // Asked about every 100 ms while a blocking request waits; true ends the wait unlocked.
    using GiveUp = std::function<bool()>;

    // cmd as for flock(2): LOCK_UN unlocks, otherwise LOCK_SH or LOCK_EX, optionally LOCK_NB.
    // False when LOCK_NB was given and the lock is held by another owner, or when give_up
    // ended the wait.
    bool flock(uint64_t owner, int cmd, const GiveUp& give_up = {}) EXCLUDES(_mutex);
    // Blocks (unless LOCK_NB) until the lock is granted or give_up says to stop waiting. A held
    // lock of another type is dropped first, so a conversion lets waiters in and may end with
    // no lock at all.
    bool lock(uint64_t owner, int cmd, const GiveUp& give_up = {}) EXCLUDES(_mutex);
    // One attempt for type LOCK_SH or LOCK_EX.
    bool try_lock(uint64_t owner, int type) REQUIRES(_mutex);
    // Drops the owner's lock, if any, and wakes every waiter. Always true.
    bool unlock(uint64_t owner) EXCLUDES(_mutex);

    int shared_count() const { return _shared_count.load(); }
    int exclusive_count() const { return _exclusive_count.load(); }

  private:
    bool unlock_locked(uint64_t owner) REQUIRES(_mutex);

    Mutex _mutex;
    CondVar _cond;                                // on _mutex; notified after every unlock
    std::unordered_map<uint64_t, int> _lock_map GUARDED_BY(_mutex);  // owner -> LOCK_SH/LOCK_EX
    // Changed under _mutex; atomic so that they can be read for logs and tests without it.
    std::atomic<int> _shared_count{0};
    std::atomic<int> _exclusive_count{0};
};

}  // namespace zarvo::tov::tovfs2
