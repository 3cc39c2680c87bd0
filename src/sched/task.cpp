/*
 * Implements the task lifecycle. run_check moves INIT to RUNNING under _mutex, so exactly one
 * caller runs process_impl. run_finish marks the task DONE, and cancel turns a waiting task into
 * CANCELLED. The hooks run under _mutex, and drop_handle runs after it is released.
 */
#include "sched/task.h"

#include <exception>

#include "common/log.h"

namespace zarvo::tov::tovfs2 {

Task::Task(uint64_t ino) : _ino(ino), _start_time_point(std::chrono::steady_clock::now()) {}

Task::~Task() = default;

void Task::process() {
    // A task already started, finished or cancelled by another thread is left alone.
    if (!run_check()) return;
    // Whatever process_impl does, run_finish must run so that the file's
    // counters and the pools stay balanced.
    try {
        process_impl();
    } catch (const std::exception& e) {
        LOG_ERROR("task {} ino={} threw: {}", task_type_str(), _ino, e.what());
    } catch (...) {
        LOG_ERROR("task {} ino={} threw an unknown exception", task_type_str(), _ino);
    }
    run_finish();
}

bool Task::run_check() {
    MutexLock lock(_mutex);
    if (_status.load() != TASK_STATUS_INIT) return false;
    _status.store(TASK_STATUS_RUNNING);
    do_self_prepare();
    return true;
}

void Task::run_finish() {
    {
        MutexLock lock(_mutex);
        _status.store(TASK_STATUS_DONE);
        do_self_cleanup();
    }
    drop_handle();
}

bool Task::cancel() {
    {
        MutexLock lock(_mutex);
        switch (_status.load()) {
            case TASK_STATUS_RUNNING:
                return false;
            case TASK_STATUS_INIT:
                _status.store(TASK_STATUS_CANCELLED);
                do_self_cancel();
                break;
            default:
                // A finished or cancelled task already had drop_handle run by run_finish or the
                // earlier cancel.
                return true;
        }
    }
    drop_handle();
    return true;
}

int64_t Task::elapsed_ms() const {
    // Measured from construction, so it includes the time spent queued, which TaskMgr reports as
    // the wait.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 _start_time_point)
        .count();
}

}  // namespace zarvo::tov::tovfs2
