/*
 * Runs the task manager's threads. start copies the hooks, then launches the workers, the
 * collector and, when configured, the two flush timers. Workers block on _cond in get_task until
 * the scheduler holds a task or the manager stops. Every wait uses _mutex, so stop clears
 * _is_running under it, wakes all three condition variables and joins every thread. The
 * housekeeping loops call only the hooks copied at start, so set_hooks has no effect until the
 * next start.
 */
#include "sched/task_mgr.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/log.h"
#include "config/cfg.h"

namespace zarvo::tov::tovfs2 {

TaskMgr* g_task_mgr = nullptr;

namespace {

constexpr int64_t kCollectorIntervalMs = 1000;
constexpr int64_t kAppendFlushMinSleepMs = 10;
constexpr int64_t kWriteFlushMinSleepMs = 50;

// Named before the first log line: the log writer caches the name per thread.
void name_this_thread(const std::string& name) {
    // Thread names are limited to 16 bytes including the terminator, hence the 15-character cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

TaskMgr::~TaskMgr() { stop(); }

void TaskMgr::set_hooks(TaskMgrHooks hooks) {
    MutexLock lock(_mutex);
    _hooks = std::move(hooks);
}

void TaskMgr::start() {
    // A start while already running does nothing.
    if (_is_running.load()) return;
    {
        // No thread of a previous run is left (stop joined them all), so the
        // threads below see this copy without a lock.
        MutexLock lock(_mutex);
        _active_hooks = _hooks;
        _is_running.store(true);
    }
    // A negative setting counts as zero, in which case no worker thread is started.
    const int workers = std::max(cfg._multi_thread, 0);
    _worker_count.store(workers);
    // Workers are numbered from 1, giving the names w-1 to w-N.
    for (int i = 1; i <= workers; ++i) {
        _threads.emplace_back([this, i] { worker_loop(i); });
    }
    _other_threads.emplace_back([this] { collector_loop(); });
    // Each flush timer runs only when its feature is configured on at start.
    if (cfg._append_buffer_size > 0) {
        _other_threads.emplace_back([this] { append_flush_loop(); });
    }
    if (cfg._write_ahead_window.load() > 0) {
        _other_threads.emplace_back([this] { write_flush_loop(); });
    }
}

void TaskMgr::stop() {
    {
        // Cleared under the mutex so that no waiter misses it between its
        // check and its wait.
        MutexLock lock(_mutex);
        _is_running.store(false);
    }
    // Notified after the lock is released; waiters recheck _is_running in their predicates.
    _cond.notify_all();
    _gc_cond.notify_all();
    _timer_cond.notify_all();
    for (std::thread& t : _threads) {
        if (t.joinable()) t.join();
    }
    for (std::thread& t : _other_threads) {
        if (t.joinable()) t.join();
    }
    // Emptied so that a later start begins with no joined threads left in the vectors.
    _threads.clear();
    _other_threads.clear();
    _worker_count.store(0);
}

bool TaskMgr::add_task(const TaskPtr& task, bool urgent) {
    bool added;
    {
        MutexLock lock(_mutex);
        added = _scheduler.add_task(task, urgent);
    }
    // One worker is woken per added task, after _mutex is released.
    if (added) _cond.notify_one();
    return added;
}

TaskPtr TaskMgr::get_task() {
    TaskPtr task;
    size_t pending = 0;
    {
        UniqueLock lock(_mutex);
        // The predicate is rechecked on every wakeup, so a spurious wake never takes from an empty
        // scheduler.
        _cond.wait(lock, [&] { return !_is_running.load() || _scheduler.pending_count() > 0; });
        if (!_is_running.load()) return nullptr;
        task = _scheduler.get_task();
        pending = _scheduler.pending_count();
    }
    if (!task) return nullptr;

    // The backlog decides how loudly a long wait is reported.
    const int64_t wait_ms = task->elapsed_ms();
    const size_t threads = static_cast<size_t>(_worker_count.load());
    int level = LOG_LEVEL_TRACE;
    // With 4 workers, a task that waited 20000 ms with 130 pending logs at INFO (130 > 120), and
    // one that waited 6000 ms with 50 pending logs at DEBUG (50 > 20).
    if (wait_ms > 15000 && pending > 30 * threads) {
        level = LOG_LEVEL_INFO;
    } else if (wait_ms > 5000 && pending > 5 * threads) {
        level = LOG_LEVEL_DEBUG;
    }
    TOVFS_LOG_AT(level, "task type: {}({}), pending: {}ms. pending_task_count={} threads={}",
                 task->task_type_str(), static_cast<int>(task->task_type()), wait_ms, pending,
                 threads);
    return task;
}

void TaskMgr::set_force_gc_read_buffer() {
    _force_gc_read_buffer.store(true);
    // Pass through the mutex so that a collector between its check and its
    // wait cannot miss the notification.
    { MutexLock lock(_mutex); }
    _gc_cond.notify_one();
}

void TaskMgr::gc_read_buffers(bool force) {
    if (_active_hooks.gc_read_buffers) _active_hooks.gc_read_buffers(force);
}

void TaskMgr::flush_expired_append_buffers() {
    if (_active_hooks.flush_expired_append_buffers) _active_hooks.flush_expired_append_buffers();
}

void TaskMgr::flush_expired_write_buffers() {
    if (_active_hooks.flush_expired_write_buffers) _active_hooks.flush_expired_write_buffers();
}

void TaskMgr::worker_loop(int n) {
    name_this_thread("w-" + std::to_string(n));
    LOG_TRACE("thread start");
    // A task in progress finishes before the loop rechecks the flag, so stop's join waits for it.
    while (_is_running.load()) {
        TaskPtr task = get_task();
        if (task) task->process();
    }
    LOG_TRACE("thread stop");
}

void TaskMgr::collector_loop() {
    name_this_thread("unuse");
    while (_is_running.load()) {
        // The force request is taken before collecting, so one made during the collection leaves
        // the flag set and the wait below returns at once.
        gc_read_buffers(fetch_force_gc_read_buffer());
        UniqueLock lock(_mutex);
        // Sleeps up to kCollectorIntervalMs between collections unless stopped or forced.
        _gc_cond.wait_for(lock, std::chrono::milliseconds(kCollectorIntervalMs),
                          [&] { return !_is_running.load() || _force_gc_read_buffer.load(); });
    }
}

void TaskMgr::append_flush_loop() {
    name_this_thread("ap-flush");
    while (_is_running.load()) {
        flush_expired_append_buffers();
        // Sleeps half the flush interval, at least 10 ms: a 1000 ms interval sleeps 500 ms, a 15
        // ms interval sleeps 10 ms.
        timer_sleep(
            std::max<int64_t>(kAppendFlushMinSleepMs, cfg._append_flush_interval_ms.load() / 2));
    }
}

void TaskMgr::write_flush_loop() {
    name_this_thread("wr-flush");
    while (_is_running.load()) {
        flush_expired_write_buffers();
        // Same halving as the append timer, with a 50 ms floor.
        timer_sleep(
            std::max<int64_t>(kWriteFlushMinSleepMs, cfg._write_flush_interval_ms.load() / 2));
    }
}

void TaskMgr::timer_sleep(int64_t ms) {
    UniqueLock lock(_mutex);
    // Returns early once stop clears _is_running; the predicate absorbs spurious wakeups.
    _timer_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !_is_running.load(); });
}

}  // namespace zarvo::tov::tovfs2
