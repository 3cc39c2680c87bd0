// The task manager: a fixed set of worker threads ("w-1" ... "w-N") running
// queued tasks from the per-file scheduler, the read-cache collector thread
// "unuse", and the flush timers "ap-flush" and "wr-flush". Fs::init starts it
// and Fs::destroy stops it; request threads add tasks from any thread. The
// housekeeping bodies walk inodes and file handles, so the layers above hand
// them in as hooks before start().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "common/util.h"
#include "sched/file_task_scheduler.h"
#include "sched/task.h"

namespace zarvo::tov::tovfs2 {

struct TaskMgrHooks {
    // Drops idle read-cache blocks; `force` shortens the idle deadline.
    std::function<void(bool force)> gc_read_buffers;
    // Submits append buffers that waited longer than the flush interval.
    std::function<void()> flush_expired_append_buffers;
    // Submits windowed part buffers that waited longer than the flush interval.
    std::function<void()> flush_expired_write_buffers;
};

class TaskMgr {
  public:
    TaskMgr() = default;
    ~TaskMgr();
    TaskMgr(const TaskMgr&) = delete;
    TaskMgr& operator=(const TaskMgr&) = delete;

    // Takes effect at the next start(); an empty hook is skipped.
    void set_hooks(TaskMgrHooks hooks);
    // Starts cfg._multi_thread workers and the housekeeping threads; nothing
    // when already running.
    void start();
    // Stops and joins every thread. Queued tasks stay queued and are not run.
    void stop();
    bool is_running() const { return _is_running.load(); }

    // Queues the task (urgent: front of its file's queue) and wakes a worker.
    bool add_task(const TaskPtr& task, bool urgent = false);
    // Waits for a task; null when stopped or another worker was faster.
    TaskPtr get_task();
    size_t pending_task_count() const { return _scheduler.pending_count(); }
    size_t pending_task_count(uint64_t ino) const { return _scheduler.pending_task_count(ino); }
    size_t worker_count() const { return _worker_count.load(); }

    // Requests a forced read-cache collection and wakes the collector.
    void set_force_gc_read_buffer();
    // Takes the pending request (true when there was one).
    bool fetch_force_gc_read_buffer() { return _force_gc_read_buffer.exchange(false); }

    void gc_read_buffers(bool force);
    void flush_expired_append_buffers();
    void flush_expired_write_buffers();

  private:
    void worker_loop(int n);
    void collector_loop();
    void append_flush_loop();
    void write_flush_loop();
    // Sleeps up to `ms` or until stop().
    void timer_sleep(int64_t ms);

    Mutex _mutex;
    CondVar _cond;                            // workers wait for tasks, on _mutex
    CondVar _gc_cond;                         // the collector waits, on _mutex
    CondVar _timer_cond;                      // the flush timers sleep, on _mutex
    FileTaskScheduler _scheduler;             // add/get under _mutex; counts read without it
    TaskMgrHooks _hooks GUARDED_BY(_mutex);
    TaskMgrHooks _active_hooks;               // written by start() before any thread exists
    std::vector<std::thread> _threads;        // start/stop caller only
    std::vector<std::thread> _other_threads;  // start/stop caller only
    std::atomic<int> _worker_count{0};
    std::atomic<bool> _is_running{false};
    std::atomic<bool> _force_gc_read_buffer{false};
};

// The process's task manager: created by the entry point before the mount, never destroyed.
extern TaskMgr* g_task_mgr;

}  // namespace zarvo::tov::tovfs2
