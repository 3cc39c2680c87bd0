// Base of every background transfer (read-ahead block, part upload, append
// flush). A task runs at most once, on a task-manager worker or on a request
// thread of its own file, whichever reaches it first; run_check decides. Any
// thread may cancel a task that has not started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/util.h"

namespace zarvo::tov::tovfs2 {

enum TaskType : int {
    TASK_TYPE_COMMON = 0,
    TASK_TYPE_READ = 1,
    TASK_TYPE_WRITE = 2,
    TASK_TYPE_MAX_NUM = 3,
};

enum TaskStatus : int {
    TASK_STATUS_INIT = 0,
    TASK_STATUS_RUNNING = 1,
    TASK_STATUS_DONE = 2,
    TASK_STATUS_CANCELLED = 3,
};

class Task {
  public:
    explicit Task(uint64_t ino);
    virtual ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Runs process_impl once if the task has not started or been cancelled;
    // an exception from it is swallowed and the task still finishes.
    virtual void process();
    // False for a running task; a waiting task is cancelled (do_self_cancel
    // runs); a finished or cancelled task reports true.
    virtual bool cancel() EXCLUDES(_mutex);
    virtual TaskType task_type() const { return TASK_TYPE_COMMON; }
    virtual const char* task_type_str() const { return "Common"; }
    virtual TaskStatus status() const { return _status.load(); }
    // INIT -> RUNNING and do_self_prepare; false when the task is not INIT.
    virtual bool run_check() EXCLUDES(_mutex);
    // -> DONE and do_self_cleanup.
    virtual void run_finish() EXCLUDES(_mutex);

    uint64_t ino() const { return _ino; }
    int64_t elapsed_ms() const;

  protected:
    virtual void process_impl() = 0;
    // The three hooks run under _mutex: they may take a counter or pool
    // mutex but never the file handle's main mutex.
    virtual void do_self_prepare() REQUIRES(_mutex) {}
    virtual void do_self_cleanup() REQUIRES(_mutex) {}
    virtual void do_self_cancel() REQUIRES(_mutex) {}
    // Runs once the task is done or cancelled, without _mutex: lets go of what kept its file
    // handle alive. The handle holds its queued tasks, so a finished task that kept its handle
    // would keep both alive for good.
    virtual void drop_handle() {}

  private:
    Mutex _mutex;
    const uint64_t _ino;
    std::atomic<TaskStatus> _status{TASK_STATUS_INIT};  // written under _mutex, read lock-free
    const std::chrono::steady_clock::time_point _start_time_point;
};

using TaskPtr = std::shared_ptr<Task>;

}  // namespace zarvo::tov::tovfs2
