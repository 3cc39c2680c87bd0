/*
 * Keeps a per-inode flock table: flock dispatches to unlock or lock. lock releases any lock of
 * another type the owner holds, then loops on try_lock, which checks the shared and exclusive
 * counts and records the owner's type. Blocked callers wait on _cond, which unlock_locked notifies
 * after every release.
 */
#include "meta/tovfs_flock.h"

#include <chrono>
#include <mutex>

#include "common/log.h"

namespace zarvo::tov::tovfs2 {

namespace {
constexpr int kTypeMask = LOCK_SH | LOCK_EX;
// How often a blocked request asks whether its caller is gone.
constexpr auto kGiveUpPoll = std::chrono::milliseconds(100);
}  // namespace

bool TovfsFlock::flock(uint64_t owner, int cmd, const GiveUp& give_up) {
    if (cmd & LOCK_UN) return unlock(owner);
    return lock(owner, cmd, give_up);
}

bool TovfsFlock::lock(uint64_t owner, int cmd, const GiveUp& give_up) {
    const int type = cmd & kTypeMask;
    UniqueLock lk(_mutex);
    if (auto it = _lock_map.find(owner); it != _lock_map.end()) {
        // Asking again for the type already held succeeds at once.
        if (it->second == type) return true;
        // Conversion drops the old lock first, so a later LOCK_NB failure leaves the owner with
        // none.
        unlock_locked(owner);
    }
    while (!try_lock(owner, type)) {
        if (cmd & LOCK_NB) return false;
        if (!give_up) {
            _cond.wait(lk);
            continue;
        }
        // A timed wait lets give_up be asked even when no unlock arrives.
        _cond.wait_for(lk, kGiveUpPoll);
        if (give_up()) return false;
    }
    return true;
}

bool TovfsFlock::try_lock(uint64_t owner, int type) {
    LOG_DEBUG("fd={} lock_type={} shared_count={} exclusive_count={}", owner, type,
              _shared_count.load(), _exclusive_count.load());
    if (type == LOCK_SH) {
        if (_exclusive_count != 0) return false;
        ++_shared_count;
    } else if (type == LOCK_EX) {
        // Exclusive needs no holder of either kind; shared only needs no exclusive holder.
        if (_exclusive_count != 0 || _shared_count != 0) return false;
        ++_exclusive_count;
    }
    _lock_map[owner] = type;
    return true;
}

bool TovfsFlock::unlock(uint64_t owner) {
    MutexLock lk(_mutex);
    return unlock_locked(owner);
}

bool TovfsFlock::unlock_locked(uint64_t owner) {
    if (auto it = _lock_map.find(owner); it != _lock_map.end()) {
        if (it->second == LOCK_SH) {
            --_shared_count;
        } else if (it->second == LOCK_EX) {
            --_exclusive_count;
        } else {
            LOG_WARN("unexpected unlock: fd={} lock_type={}", owner, it->second);
        }
        _lock_map.erase(it);
    }
    // Notifies even when the owner held nothing; waiters simply retry try_lock.
    _cond.notify_all();
    return true;
}

}  // namespace zarvo::tov::tovfs2
