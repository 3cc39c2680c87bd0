// Bounded pools of equal-size buffers for file data (write, read, append),
// sharing one memory limit, and the unbounded scratch pool for read replies.
// Any thread acquires and releases; the maintenance thread shrinks; the task
// manager's collector and timers read the per-inode records. A pool mutex is
// never held while another lock is taken, except the registry's walk over the
// pools (registry mutex, then one pool mutex at a time).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/util.h"
#include "mem/buffer.h"

namespace zarvo::tov::tovfs2 {

class MemPool {
  public:
    // Every buffer of the pool has `page_size` bytes.
    MemPool(std::string pool_type, int64_t page_size);
    ~MemPool();
    MemPool(const MemPool&) = delete;
    MemPool& operator=(const MemPool&) = delete;

    // A buffer with eof 0 for `ino`, waiting up to `wait_ms` for one; null on
    // timeout. wait_ms 0 tries once and returns at once.
    BufferPtr acquire(uint64_t ino, int64_t wait_ms);
    // Tries max_retries + 1 times with waits 0, backoff_ms, 2 * backoff_ms ...;
    // calls the memory-pressure hook after every failed attempt.
    BufferPtr acquire_with_retry(uint64_t ino, int max_retries, int64_t backoff_ms);
    // A buffer of `size` bytes (at most the page size) for data that needs less than a page,
    // such as a small file held in memory: counted against the same limits, never handed out
    // again, freed when its last user lets it go. A size of a whole page is an acquire().
    BufferPtr acquire_sized(uint64_t ino, int64_t size, int64_t wait_ms);
    BufferPtr acquire_sized_with_retry(uint64_t ino, int64_t size, int max_retries,
                                       int64_t backoff_ms);
    // Takes the caller's pointer back into the pool; null is ignored.
    void release(BufferPtr& buffer, uint64_t ino) EXCLUDES(_mtx);
    // Frees the idle buffers that stayed idle since the last shrink.
    bool shrink() EXCLUDES(_mtx);
    // Frees the idle buffers released before `line`; the number freed.
    size_t release_idle(Buffer::Clock::time_point line) EXCLUDES(_mtx);

    const std::string& pool_type() const { return _pool_type; }
    int64_t page_size() const { return _page_size; }
    // Bytes allocated by this pool and not yet freed (in use or idle).
    int64_t acquired() const {
        return _acquired.load(std::memory_order_relaxed) +
               _sized_acquired->load(std::memory_order_relaxed);
    }
    // Number of buffers currently held by the pool (idle or still referenced).
    size_t pool_size() const;
    // Copy of the inode -> buffers-held map.
    std::unordered_map<uint64_t, int64_t> records_snapshot() const;
    // Buffers of this pool held for `ino`.
    int64_t held(uint64_t ino) const;

  private:
    static constexpr size_t kMinReleaseReset = 1073741824;

    // True when the front buffer can be handed out (page-size requests only) or `size` more
    // bytes may be allocated.
    bool can_serve_locked(int64_t size, int64_t pool_cap, int64_t global_cap) const REQUIRES(_mtx);
    // Both acquires: a page from the deque or a new allocation of `size` bytes.
    BufferPtr acquire_bytes(uint64_t ino, int64_t size, int64_t wait_ms) EXCLUDES(_mtx);
    // An idle buffer no one else references, taken out of the deque; null when there is none.
    BufferPtr take_idle_locked() REQUIRES(_mtx);
    // Frees the idle buffers for which `eligible(buffer)` holds until `enough()` does; the
    // number freed.
    template <typename Eligible, typename Enough>
    size_t free_idle_locked(Eligible eligible, Enough enough) REQUIRES(_mtx);
    // Frees idle buffers of the other pools while all pools together are at `global_cap`.
    void free_idle_elsewhere(int64_t global_cap) EXCLUDES(_mtx);
    // Frees idle buffers of this pool while all pools together are at `global_cap`.
    size_t free_idle_for(int64_t global_cap) EXCLUDES(_mtx);
    BufferPtr acquire_bytes_with_retry(uint64_t ino, int64_t size, int max_retries,
                                       int64_t backoff_ms);

    mutable Mutex _mtx;
    CondVar _cv;                        // signalled on every release, waits on _mtx
    std::deque<BufferPtr> _pool GUARDED_BY(_mtx);
    std::atomic<int64_t> _acquired{0};  // pages; written under _mtx
    // Bytes of sized buffers alive; shared with their deleters, which may outlive the pool.
    const std::shared_ptr<std::atomic<int64_t>> _sized_acquired =
        std::make_shared<std::atomic<int64_t>>(0);
    const int64_t _page_size;
    size_t _min_release GUARDED_BY(_mtx) = kMinReleaseReset;
    const std::string _pool_type;
    std::unordered_map<uint64_t, int64_t> _records GUARDED_BY(_mtx);
};

// Recycles scratch buffers of at least cfg._worker_buffer_size bytes; any
// thread. Not counted against the memory limit.
class WorkMemPool {
  public:
    WorkMemPool() = default;
    WorkMemPool(const WorkMemPool&) = delete;
    WorkMemPool& operator=(const WorkMemPool&) = delete;

    // A buffer of at least max(size, cfg._worker_buffer_size) bytes; null when
    // the allocation fails.
    BufferPtr get_buffer(int64_t size);
    // Keeps the buffer (taking the caller's pointer) only when it has the
    // current standard size.
    void release_buffer(BufferPtr& buffer);
    // Frees the upper half of the idle stack.
    bool shrink();
    size_t idle_count() const;

  private:
    mutable Mutex _mtx;
    std::vector<BufferPtr> _pool GUARDED_BY(_mtx);  // used as a stack
};

// Sum of acquired() over all live MemPools.
int64_t mem_pool_total_acquired();

// Called by acquire_with_retry after each failed attempt, with no pool lock
// held (the daemon asks the task manager for a forced read-cache collection).
void set_mem_pressure_hook(std::function<void()> hook);
// Called with no pool lock held whenever memory goes back to a pool or is freed
// (the daemon wakes the writes that wait for memory). Set once, before the pools
// are used; it must be cheap.
void set_mem_release_hook(void (*hook)());

extern std::unique_ptr<MemPool> g_write_mem_pool;
extern std::unique_ptr<MemPool> g_read_mem_pool;
extern std::unique_ptr<MemPool> g_append_mem_pool;  // null without append buffering
extern std::unique_ptr<WorkMemPool> g_work_mem_pool;

// (Re)creates the four pools from cfg; the append pool only when
// cfg._append_buffer_size > 0.
void create_mem_pools();

}  // namespace zarvo::tov::tovfs2
