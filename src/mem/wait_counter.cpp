/*
 * Every count change happens under _mutex before the notify, so a waiter that checks its predicate
 * under the same mutex cannot miss a change.
 */
#include "mem/wait_counter.h"

namespace zarvo::tov::tovfs2 {

void WaitCounter::inc() {
    MutexLock lock(_mutex);
    _count.fetch_add(1);
    _cond.notify_one();
}

void WaitCounter::dec() {
    MutexLock lock(_mutex);
    _count.fetch_sub(1);
    _cond.notify_all();
}

void WaitCounter::wait(int32_t target) {
    UniqueLock lock(_mutex);
    _cond.wait(lock, [&] { return _count.load() == target; });
}

}  // namespace zarvo::tov::tovfs2
