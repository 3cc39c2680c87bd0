/*
 * Implements a per-file round-robin queue. add_task pushes onto the file's deque in the shard
 * chosen by its inode, and the inode joins the shard's active list when its deque goes from empty
 * to one task. get_task walks the shards from a rotating start, serves the file at the shard's
 * cursor and moves the cursor on. A file whose deque empties leaves the active list.
 * _pending_count tracks the total across shards.
 */
#include "sched/file_task_scheduler.h"

namespace zarvo::tov::tovfs2 {

bool FileTaskScheduler::add_task(const TaskPtr& task, bool urgent) {
    if (!task) return false;
    const uint64_t ino = task->ino();
    Shard& shard = _shards[shard_index(ino)];
    MutexLock lock(shard.mutex);
    FileTaskQueue& queue = shard.file_queues[ino];
    if (urgent) {
        queue.tasks.push_front(task);
    } else {
        queue.tasks.push_back(task);
    }
    // Only a queue that has just gone from empty to one task joins the end of the active list; the
    // index maps the inode to its list node.
    if (queue.tasks.size() == 1) {
        auto it = shard.active_files.insert(shard.active_files.end(), ino);
        shard.active_files_index[ino] = it;
        // The cursor jumps to the new file only when it is the sole active file; otherwise it
        // keeps its place, and get_task wraps an end cursor to begin.
        if (shard.active_files.size() == 1) shard.current_it = it;
    }
    _pending_count.fetch_add(1);
    return true;
}

TaskPtr FileTaskScheduler::get_task() {
    // Calls 0 to 6 start at shards 0,1,2,3,4,0,1, so no shard is always searched first.
    const size_t start = _current_shard.fetch_add(1) % SHARD_COUNT;
    for (size_t i = 0; i < SHARD_COUNT; ++i) {
        Shard& shard = _shards[(start + i) % SHARD_COUNT];
        MutexLock lock(shard.mutex);
        if (shard.active_files.empty()) continue;
        if (shard.current_it == shard.active_files.end()) {
            shard.current_it = shard.active_files.begin();
        }
        const uint64_t ino = *shard.current_it;
        auto qit = shard.file_queues.find(ino);
        if (qit == shard.file_queues.end() || qit->second.tasks.empty()) continue;
        std::deque<TaskPtr>& tasks = qit->second.tasks;
        TaskPtr task = std::move(tasks.front());
        tasks.pop_front();
        _pending_count.fetch_sub(1);
        // The cursor moves past the served file before that node may be erased, so it stays valid
        // and the next call serves the following file.
        auto served = shard.current_it++;
        if (tasks.empty()) {
            // The emptied file leaves the active list and index, but its file_queues entry stays.
            shard.active_files.erase(served);
            shard.active_files_index.erase(ino);
        }
        return task;
    }
    return nullptr;
}

size_t FileTaskScheduler::pending_task_count(uint64_t ino) const {
    const Shard& shard = _shards[shard_index(ino)];
    MutexLock lock(shard.mutex);
    auto it = shard.file_queues.find(ino);
    // An inode never queued reports 0.
    return it == shard.file_queues.end() ? 0 : it->second.tasks.size();
}

size_t FileTaskScheduler::active_file_count() const {
    size_t total = 0;
    // Each shard is locked in turn, so the sum is not one atomic snapshot across shards.
    for (const Shard& shard : _shards) {
        MutexLock lock(shard.mutex);
        total += shard.active_files.size();
    }
    return total;
}

}  // namespace zarvo::tov::tovfs2
