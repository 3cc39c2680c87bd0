// The queue behind the task manager: one FIFO per file, served round robin one
// task per file per turn so a file with thousands of queued blocks cannot delay
// other files. Files are spread over SHARD_COUNT shards by inode number, each
// with its own mutex; get_task starts at a different shard on every call.
// TaskMgr adds and takes under its own mutex (which comes before a shard
// mutex); pending_task_count may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>

#include "common/util.h"
#include "sched/task.h"

namespace zarvo::tov::tovfs2 {

class FileTaskScheduler {
  public:
    static constexpr size_t SHARD_COUNT = 5;

    FileTaskScheduler() = default;
    FileTaskScheduler(const FileTaskScheduler&) = delete;
    FileTaskScheduler& operator=(const FileTaskScheduler&) = delete;

    // Queues the task on its file, at the front when urgent; false for null.
    bool add_task(const TaskPtr& task, bool urgent);
    // The next task in round-robin order, or null when nothing is queued.
    TaskPtr get_task();

    size_t pending_count() const { return _pending_count.load(); }
    size_t pending_task_count(uint64_t ino) const;
    size_t active_file_count() const;

    static size_t shard_index(uint64_t ino) { return ino % SHARD_COUNT; }

  private:
    struct FileTaskQueue {
        std::deque<TaskPtr> tasks;
    };
    struct Shard {
        Shard() : current_it(active_files.end()) {}
        mutable Mutex mutex;
        // A file's queue entry outlives its tasks.
        std::unordered_map<uint64_t, FileTaskQueue> file_queues GUARDED_BY(mutex);
        // Files with a non-empty queue, in the order they became non-empty.
        std::list<uint64_t> active_files GUARDED_BY(mutex);
        std::unordered_map<uint64_t, std::list<uint64_t>::iterator> active_files_index
            GUARDED_BY(mutex);
        std::list<uint64_t>::iterator current_it GUARDED_BY(mutex);  // next file to serve
    };

    std::array<Shard, SHARD_COUNT> _shards;
    std::atomic<size_t> _current_shard{0};
    std::atomic<size_t> _pending_count{0};  // sum of all queue lengths
};

}  // namespace zarvo::tov::tovfs2
