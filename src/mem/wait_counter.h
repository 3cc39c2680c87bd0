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
    void inc();
    void dec();
    // Blocks until the count equals `target`.
    void wait(int32_t target);
    int32_t count() const { return _count.load(); }

  private:
    std::atomic<int32_t> _count{0};  // changed under _mutex
    CondVar _cond;                   // waits on _mutex
    Mutex _mutex;
};

}  // namespace zarvo::tov::tovfs2
