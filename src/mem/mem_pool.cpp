// Back-pressure: an acquirer that finds neither a free idle buffer nor room
// under the caps waits on _cv, which every release signals. A buffer released
// while someone else still references it goes to the back of the deque and
// does not signal anything when that reference goes away, so a waiter that
// sees a non-empty pool polls every 10 ms instead.
//
// Shrinking: _min_release is the low-water mark of idle buffers since the last
// shrink; that many buffers were never needed during the interval and are freed.
//
// Idle buffers are memory no file uses. An acquire that finds no room under the
// caps first frees idle buffers of its own pool, then of the other pools (whose
// buffers have other sizes but count against the same global limit), and only
// then waits. The maintenance thread frees buffers that stayed idle for long
// (release_idle), so an idle daemon gives its memory back.
#include "mem/mem_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>

#include "common/bytes_str.h"
#include "common/log.h"
#include "config/cfg.h"

namespace zarvo::tov::tovfs2 {

std::unique_ptr<MemPool> g_write_mem_pool;
std::unique_ptr<MemPool> g_read_mem_pool;
std::unique_ptr<MemPool> g_append_mem_pool;
std::unique_ptr<WorkMemPool> g_work_mem_pool;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kWaitWarnSeconds = 15;
constexpr int64_t kPollSliceMs = 10;
constexpr int64_t kMaxWaitSliceMs = 15000;

// Bytes of all MemPools together; each pool changes it under its own mutex.
std::atomic<int64_t> g_acquired{0};

Mutex g_pressure_hook_mtx;
std::function<void()> g_pressure_hook GUARDED_BY(g_pressure_hook_mtx);
std::atomic<void (*)()> g_release_hook{nullptr};

// Every live MemPool, for the walk that frees idle buffers of the others. Lock
// order: the registry's mtx, then one pool's _mtx. Never destroyed: pools held by
// globals (here and in tests) leave it during the exit handlers, in no fixed order.
struct PoolRegistry {
    Mutex mtx;
    std::vector<MemPool*> pools GUARDED_BY(mtx);
};
PoolRegistry& pool_registry() {
    static auto* registry = new PoolRegistry;
    return *registry;
}

int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The only reference is the pool's own. The acquire fence pairs with the
// release decrement of whoever dropped the last other reference, so their
// accesses to the data happen before the next user's.
bool is_free(const BufferPtr& buf) {
    if (buf.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

void run_release_hook() {
    if (void (*hook)() = g_release_hook.load(std::memory_order_acquire)) hook();
}

void run_pressure_hook() {
    std::function<void()> hook;
    {
        MutexLock lock(g_pressure_hook_mtx);
        hook = g_pressure_hook;
    }
    if (hook) hook();
}

}  // namespace

int64_t mem_pool_total_acquired() { return g_acquired.load(); }

void set_mem_pressure_hook(std::function<void()> hook) {
    MutexLock lock(g_pressure_hook_mtx);
    g_pressure_hook = std::move(hook);
}

void set_mem_release_hook(void (*hook)()) { g_release_hook.store(hook, std::memory_order_release); }

MemPool::MemPool(std::string pool_type, int64_t page_size)
    : _page_size(page_size), _pool_type(std::move(pool_type)) {
    PoolRegistry& r = pool_registry();
    MutexLock lock(r.mtx);
    r.pools.push_back(this);
}

MemPool::~MemPool() {
    {
        PoolRegistry& r = pool_registry();
        MutexLock lock(r.mtx);
        r.pools.erase(std::remove(r.pools.begin(), r.pools.end(), this), r.pools.end());
    }
    // Buffers still held by users are freed by them and no longer counted.
    MutexLock lock(_mtx);
    g_acquired.fetch_sub(_acquired.load());
    _acquired.store(0);
}

bool MemPool::can_serve_locked(int64_t size, int64_t pool_cap, int64_t global_cap) const {
    if (size == _page_size && !_pool.empty() && _pool.front().use_count() == 1) return true;
    return acquired() < pool_cap && g_acquired.load() < global_cap;
}

BufferPtr MemPool::take_idle_locked() {
    auto it = std::find_if(_pool.begin(), _pool.end(), is_free);
    if (it == _pool.end()) return nullptr;
    BufferPtr buf = std::move(*it);
    _pool.erase(it);
    return buf;
}

template <typename Eligible, typename Enough>
size_t MemPool::free_idle_locked(Eligible eligible, Enough enough) {
    size_t freed = 0;
    for (auto it = _pool.begin(); it != _pool.end() && !enough();) {
        if (!is_free(*it) || !eligible(**it)) {
            ++it;
            continue;
        }
        it = _pool.erase(it);
        g_acquired.fetch_sub(_page_size);
        _acquired.fetch_sub(_page_size);
        ++freed;
    }
    _min_release = std::min(_min_release, _pool.size());
    return freed;
}

size_t MemPool::free_idle_for(int64_t global_cap) {
    MutexLock lock(_mtx);
    const size_t freed = free_idle_locked([](const Buffer&) { return true; },
                                          [global_cap] { return g_acquired.load() < global_cap; });
    if (freed > 0) {
        LOG_DEBUG("[{}] freed {} idle buffers for another pool, total_acquired={}", _pool_type,
                  freed, BytesToStr(g_acquired.load(), UnitAuto));
    }
    return freed;
}

void MemPool::free_idle_elsewhere(int64_t global_cap) {
    PoolRegistry& r = pool_registry();
    MutexLock lock(r.mtx);
    for (MemPool* pool : r.pools) {
        if (g_acquired.load() < global_cap) return;
        if (pool != this) pool->free_idle_for(global_cap);
    }
}

BufferPtr MemPool::acquire(uint64_t ino, int64_t wait_ms) {
    return acquire_bytes(ino, _page_size, wait_ms);
}

BufferPtr MemPool::acquire_sized(uint64_t ino, int64_t size, int64_t wait_ms) {
    return acquire_bytes(ino, std::clamp<int64_t>(size, 1, _page_size), wait_ms);
}

BufferPtr MemPool::acquire_bytes(uint64_t ino, int64_t size, int64_t wait_ms) {
    const int64_t limit = cfg._mem_limit.load();
    // Without periodic shrinking idle buffers are never freed, so one pool
    // must not be able to take all the memory.
    const int64_t pool_cap = cfg._mem_shrink_interval.load() <= 0 ? limit / 2 : limit;
    const int64_t global_cap = limit;
    const bool page = size == _page_size;
    const Clock::time_point start = Clock::now();
    Clock::time_point last_warn = start;

    UniqueLock lock(_mtx);
    auto room = [&]() REQUIRES(_mtx) {
        return acquired() < pool_cap && g_acquired.load() < global_cap;
    };
    for (;;) {
        if (page) {
            if (BufferPtr buf = take_idle_locked()) {
                buf->reset_eof();
                _min_release = std::min(_min_release, _pool.size());
                ++_records[ino];
                return buf;
            }
        }
        if (!room()) {
            // Idle buffers make room before anyone waits: first this pool's, then, when all
            // pools together are at the limit, the others'.
            free_idle_locked([](const Buffer&) { return true; }, room);
            if (!room() && g_acquired.load() >= global_cap) {
                lock.unlock(_mtx);
                free_idle_elsewhere(global_cap);
                lock.lock(_mtx);
            }
        }

        bool alloc_failed = false;
        if (room()) {
            try {
                BufferPtr buf;
                if (page) {
                    buf = std::make_shared<Buffer>(static_cast<size_t>(size));
                    _acquired.fetch_add(size);
                    g_acquired.fetch_add(size);
                } else {
                    // Freed, not kept, when the last reference goes; the counters follow. Should
                    // the shared pointer fail to come about, its deleter runs all the same.
                    Buffer* raw = new Buffer(static_cast<size_t>(size));
                    _sized_acquired->fetch_add(size);
                    g_acquired.fetch_add(size);
                    buf = BufferPtr(raw, [sized = _sized_acquired, size](Buffer* b) {
                        delete b;
                        sized->fetch_sub(size);
                        g_acquired.fetch_sub(size);
                        run_release_hook();
                    });
                }
                ++_records[ino];
                return buf;
            } catch (const std::bad_alloc& e) {
                LOG_ERROR("failed to acquire memory ino={} err={}", ino, e.what());
                alloc_failed = true;
            }
        }

        const int64_t elapsed = ms_since(start);
        if (elapsed >= wait_ms) {
            if (wait_ms > 0) {
                LOG_ERROR("[{}] Wait for buffer timeout, ino={} total_wait={}ms", _pool_type, ino,
                          elapsed);
            }
            return nullptr;
        }
        const Clock::time_point now = Clock::now();
        if (now - last_warn >= std::chrono::seconds(kWaitWarnSeconds)) {
            last_warn = now;
            LOG_WARN("[{}] Wait for buffer {}s, ino={} total_wait={}ms, pool_empty={}", _pool_type,
                     kWaitWarnSeconds, ino, elapsed, _pool.empty());
        }

        // Idle pages still referenced elsewhere, sized buffers, and the buffers of other pools
        // (which this one may free once they lie idle) go away without a signal: poll while
        // any of them is in the way.
        const bool poll = !_pool.empty() || _sized_acquired->load() > 0 ||
                          g_acquired.load() >= global_cap;
        const int64_t slice = poll ? kPollSliceMs : std::min(wait_ms - elapsed, kMaxWaitSliceMs);
        if (alloc_failed) {
            // The caps still allow an allocation, so the predicate would hold
            // at once: sleep the slice instead of retrying in a tight loop.
            _cv.wait_for(lock, std::chrono::milliseconds(slice));
        } else {
            _cv.wait_for(lock, std::chrono::milliseconds(slice), [&]() REQUIRES(_mtx) {
                return can_serve_locked(size, pool_cap, global_cap);
            });
        }
    }
}

BufferPtr MemPool::acquire_with_retry(uint64_t ino, int max_retries, int64_t backoff_ms) {
    return acquire_bytes_with_retry(ino, _page_size, max_retries, backoff_ms);
}

BufferPtr MemPool::acquire_sized_with_retry(uint64_t ino, int64_t size, int max_retries,
                                            int64_t backoff_ms) {
    return acquire_bytes_with_retry(ino, std::clamp<int64_t>(size, 1, _page_size), max_retries,
                                    backoff_ms);
}

BufferPtr MemPool::acquire_bytes_with_retry(uint64_t ino, int64_t size, int max_retries,
                                            int64_t backoff_ms) {
    int64_t wait_ms = 0;
    for (int attempt = 0; attempt <= max_retries; ++attempt) {
        BufferPtr buf = acquire_bytes(ino, size, wait_ms);
        if (buf) return buf;
        if (attempt > 0) {
            LOG_WARN("[{}] Retry acquire buffer {}/{} ino={}", _pool_type, attempt, max_retries,
                     ino);
        }
        // Idle read-cache blocks are the memory most easily given back.
        run_pressure_hook();
        wait_ms += backoff_ms;
    }
    return nullptr;
}

void MemPool::release(BufferPtr& buffer, uint64_t ino) {
    if (!buffer) return;
    BufferPtr buf = std::move(buffer);
    BufferPtr sized;
    {
        MutexLock lock(_mtx);
        if (static_cast<int64_t>(buf->max_size()) != _page_size) {
            // A sized buffer is never handed out again: dropping it (below, without the lock:
            // its deleter runs the release hook) frees it now, or when the last other user
            // lets go.
            sized = std::move(buf);
        } else {
            buf->update_atime();  // the start of its idle time
            if (buf.use_count() > 1) {
                LOG_DEBUG("buffer is still in use use_count={}", buf.use_count());
                _pool.push_back(std::move(buf));
            } else {
                _pool.push_front(std::move(buf));
            }
        }
        _cv.notify_one();
        auto it = _records.find(ino);
        if (it != _records.end() && --it->second <= 0) _records.erase(it);
    }
    if (sized) {
        sized.reset();
    } else {
        run_release_hook();
    }
}

bool MemPool::shrink() {
    MutexLock lock(_mtx);
    size_t released = 0;
    while (!_pool.empty() && is_free(_pool.front())) {
        if (_min_release == 0) break;
        --_min_release;
        _pool.pop_front();
        g_acquired.fetch_sub(_page_size);
        _acquired.fetch_sub(_page_size);
        ++released;
    }
    _min_release = kMinReleaseReset;
    LOG_TRACE("shrink pool={} released={} acquired={} total_acquired={}", _pool_type, released,
              BytesToStr(_acquired.load(), UnitAuto), BytesToStr(g_acquired.load(), UnitAuto));
    return released > 0;
}

size_t MemPool::release_idle(Buffer::Clock::time_point line) {
    MutexLock lock(_mtx);
    const size_t freed =
        free_idle_locked([line](const Buffer& b) { return b.atime() <= line; }, [] { return false; });
    if (freed > 0) {
        LOG_DEBUG("release idle pool={} released={} acquired={} total_acquired={}", _pool_type,
                  freed, BytesToStr(_acquired.load(), UnitAuto),
                  BytesToStr(g_acquired.load(), UnitAuto));
    }
    return freed;
}

size_t MemPool::pool_size() const {
    MutexLock lock(_mtx);
    return _pool.size();
}

std::unordered_map<uint64_t, int64_t> MemPool::records_snapshot() const {
    MutexLock lock(_mtx);
    return _records;
}

int64_t MemPool::held(uint64_t ino) const {
    MutexLock lock(_mtx);
    auto it = _records.find(ino);
    return it == _records.end() ? 0 : it->second;
}

BufferPtr WorkMemPool::get_buffer(int64_t size) {
    const int64_t std_size = cfg._worker_buffer_size;
    if (size <= std_size) {
        MutexLock lock(_mtx);
        // Buffers of a former standard size (hot change) are dropped, not
        // handed out: a smaller one would not hold the request.
        while (!_pool.empty()) {
            BufferPtr buf = std::move(_pool.back());
            _pool.pop_back();
            if (static_cast<int64_t>(buf->max_size()) != std_size) continue;
            buf->reset_eof();
            return buf;
        }
    }
    const int64_t alloc_size = std::max(size, std_size);
    try {
        return std::make_shared<Buffer>(static_cast<size_t>(alloc_size));
    } catch (const std::bad_alloc& e) {
        fprintf(stderr, "failed to acquire memory: (%s) size=%ld\n", e.what(),
                static_cast<long>(size));
        LOG_ERROR("failed to acquire memory: ({}) size={}", e.what(), size);
        return nullptr;
    }
}

void WorkMemPool::release_buffer(BufferPtr& buffer) {
    if (!buffer || static_cast<int64_t>(buffer->max_size()) != cfg._worker_buffer_size) return;
    MutexLock lock(_mtx);
    _pool.push_back(std::move(buffer));
}

bool WorkMemPool::shrink() {
    MutexLock lock(_mtx);
    if (_pool.empty()) return false;
    _pool.resize(_pool.size() / 2);
    return true;
}

size_t WorkMemPool::idle_count() const {
    MutexLock lock(_mtx);
    return _pool.size();
}

void create_mem_pools() {
    g_work_mem_pool = std::make_unique<WorkMemPool>();
    g_write_mem_pool = std::make_unique<MemPool>("write", cfg._multipart_size);
    g_read_mem_pool = std::make_unique<MemPool>("read", cfg._block_size);
    if (cfg._append_buffer_size > 0) {
        g_append_mem_pool = std::make_unique<MemPool>("append", cfg._append_buffer_size);
    } else {
        g_append_mem_pool.reset();
    }
}

}  // namespace zarvo::tov::tovfs2
