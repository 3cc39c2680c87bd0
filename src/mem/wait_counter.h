// A counter that threads can wait on until it reaches a value: a file handle
// counts its running tasks with it (tasks inc/dec on worker threads) and a
// closing or flushing request thread waits for zero.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/util.h"

namespace zarvo::tov::tovfs2 {

class WaitCounter {
  public:
    void inc() EXCLUDES(_mutex);
    void dec() EXCLUDES(_mutex);
    // Blocks until the count equals `target`.
    void wait(int32_t target) EXCLUDES(_mutex);
    int32_t count() const { return _count.load(); }

  private:
    Mutex _mutex;
    std::atomic<int32_t> _count{0};  // changed under _mutex; read lock-free by count()
    CondVar _cond;                   // waits on _mutex
};

}  // namespace zarvo::tov::tovfs2
