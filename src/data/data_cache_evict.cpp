// TovfsFileHandle block cache: installing and releasing blocks, dropping, and eviction (own LRU,
// out-of-window, long-term idle).
#include <algorithm>
#include <vector>

#include "common/log.h"
#include "common/metrics.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/read_task.h"

namespace zarvo::tov::tovfs2 {

// Installs a loaded block under _mtx. A buffer already in the slot goes back to the read pool, and
// the new block is marked unread. Every waiter on _cv is woken, so a reader in copy_blocks that
// waits on this part sees it at once.
void TovfsFileHandle::update_read_buffer(int64_t part_number, BufferPtr& buffer) {
    buffer->update_atime();
    MutexLock lock(_mtx);
    BufferPtr& slot = _read_buffer_map[part_number];
    if (slot) {
        LOG_DEBUG("[READ_CACHE] replace existing buffer ino={} part={} old_eof={} new_eof={}", _ino,
                  part_number, slot->eof(), buffer->eof());
        // A replaced block that is still in _unread_blocks was loaded and never served to a
        // reader, so it counts as wasted read-ahead.
        if (_unread_blocks.count(part_number) != 0) g_metrics.readahead_wasted.inc();
        _read_pool->release(slot, _ino);
    }
    slot = std::move(buffer);
    // The block stays unread until copy_blocks serves a piece of it.
    _unread_blocks.insert(part_number);
    _cv.notify_all();
}

void TovfsFileHandle::release_read_buffer(int64_t part_number, bool need_notify) {
    MutexLock lock(_mtx);
    if (auto it = _read_buffer_map.find(part_number); it != _read_buffer_map.end()) {
        release_read_buffer(it);
    }
    // Lowering the high mark lets choose_read_ahead schedule this part again. For example,
    // releasing part 7 while the mark is 10 leaves 6.
    _max_cached_part_number = std::min(_max_cached_part_number, part_number - 1);
    if (need_notify) _cv.notify_all();
}

// Expects _mtx held. It returns the next iterator so that callers can erase while they walk the
// map. Waste is counted only for a filled slot, not for a null placeholder of a load in flight.
TovfsFileHandle::BufferMap::iterator TovfsFileHandle::release_read_buffer(BufferMap::iterator it) {
    if (_unread_blocks.erase(it->first) != 0 && it->second) g_metrics.readahead_wasted.inc();
    _read_pool->release(it->second, _ino);
    return _read_buffer_map.erase(it);
}

// Cancels queued loads and frees their slots, then frees every filled block and forgets the
// version the cache held, so the next store answer sets it again. Unless no_wait is set, it
// unlocks, waits on _counter, relocks and frees every entry that is left, placeholders included.
void TovfsFileHandle::drop_all_read_cache(UniqueLock& lock, bool no_wait) {
    _max_cached_part_number = 0;
    for (auto& [part, task] : _read_task_map) {
        // A running load cannot be cancelled; its block entry stays until it finishes.
        if (task->cancel()) {
            if (auto it = _read_buffer_map.find(part); it != _read_buffer_map.end()) {
                release_read_buffer(it);
            }
        }
    }
    _read_task_map.clear();
    _cv.notify_all();
    // Null entries belong to loads that could not be cancelled; they are left here because those
    // loads still write into them.
    for (auto it = _read_buffer_map.begin(); it != _read_buffer_map.end();) {
        it = it->second ? release_read_buffer(it) : std::next(it);
    }
    _read_etag.clear();
    _read_last_modified = 0;
    if (no_wait) return;

    lock.unlock(_mtx);
    _counter.wait(0);
    lock.lock(_mtx);
    for (auto it = _read_buffer_map.begin(); it != _read_buffer_map.end();) {
        it = release_read_buffer(it);
    }
}

// Only a contiguous run longer than max(3 blocks, gap) trims the cache. Parts in (behind, far]
// stay. Example: 4 MiB blocks, gap 0, 8 preload blocks, a read of 1 MiB at 40 MiB: back 4, far
// 10+8+1 = 19, behind 6, so parts 7 to 19 stay.
void TovfsFileHandle::drop_out_of_range_read_cache(off_t offset, int64_t size) {
    const int64_t block = cfg._block_size;
    const int64_t gap = cfg._seq_read_gap.load();
    if (_seq_read_bytes <= std::max(3 * block, gap)) return;
    const int64_t back = gap != 0 ? gap / block + 1 : 4;
    const int64_t far = (offset + size) / block + cfg._preload_blocks.load() + 1;
    const int64_t behind = offset / block - back;
    _max_cached_part_number = std::min(_max_cached_part_number, far);

    bool removed_loading = false;
    for (auto it = _read_buffer_map.begin(); it != _read_buffer_map.end();) {
        const int64_t part = it->first;
        if (part > behind && part <= far) {
            ++it;
            continue;
        }
        auto tit = _read_task_map.find(part);
        // A filled block goes together with any task entry. A placeholder goes only if its load is
        // cancelled before it starts. A running load keeps its entry.
        if (it->second) {
            if (tit != _read_task_map.end()) _read_task_map.erase(tit);
            it = release_read_buffer(it);
        } else if (tit != _read_task_map.end() && tit->second->cancel()) {
            _read_task_map.erase(tit);
            it = release_read_buffer(it);
            removed_loading = true;
        } else {
            ++it;
        }
    }
    // A reader waiting for a block that is no longer coming reads it directly.
    if (removed_loading) _cv.notify_all();
}

// Evicts this handle's oldest filled blocks whose atime is before cache_time. Returns false when
// there are none, which ends the escalation in preload_one_buffer. Example: 20 entries and 10
// candidates give by_map 7, so k = 7 and the 8 oldest go. The high mark is reset, so evicted parts
// can be scheduled again.
bool TovfsFileHandle::lru_gc_self(Clock::time_point cache_time) {
    _max_cached_part_number = 0;
    std::vector<std::pair<Clock::time_point, int64_t>> candidates;
    for (const auto& [part, buf] : _read_buffer_map) {
        if (buf && buf->atime() < cache_time) candidates.emplace_back(buf->atime(), part);
    }
    if (candidates.empty()) return false;
    // At most one block plus the map size divided by e per call.
    const auto by_map =
        static_cast<size_t>(static_cast<double>(_read_buffer_map.size()) / 2.718281828);
    const size_t k = std::min(candidates.size() - 1, by_map);
    // Pairs compare by atime first, so the k+1 oldest candidates end up in the first k+1 slots.
    std::nth_element(candidates.begin(), candidates.begin() + k, candidates.end());
    for (size_t i = 0; i <= k; ++i) {
        const int64_t part = candidates[i].second;
        _read_task_map.erase(part);
        if (auto it = _read_buffer_map.find(part); it != _read_buffer_map.end()) {
            release_read_buffer(it);
        }
    }
    return true;
}

// Frees filled blocks that have not been touched since gc_line, along with their task entries.
// Placeholders stay.
void TovfsFileHandle::gc_long_term_unused_buffer(Clock::time_point gc_line) {
    if (!_mtx.try_lock()) return;  // a reader is busy; collection never waits behind one
    MutexLock lock(_mtx, std::adopt_lock);
    _max_cached_part_number = 0;
    for (auto it = _read_buffer_map.begin(); it != _read_buffer_map.end();) {
        if (it->second && it->second->atime() < gc_line) {
            _read_task_map.erase(it->first);
            it = release_read_buffer(it);
        } else {
            ++it;
        }
    }
}

// The whole cache is dropped when the handle has been idle longer than _idle_cache_expires
// milliseconds. This never happens if the handle was never read, is dirty or still has loads
// pending. Otherwise only the long-idle blocks are swept.
void TovfsFileHandle::gc_read_cache(Clock::time_point gc_line) {
    UniqueLock lock(_mtx);
    const bool keep_recent =
        _last_read_time == Clock::time_point{} || _is_dirty || !_read_task_map.empty();
    const auto idle_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _last_read_time)
            .count();
    if (!keep_recent && idle_ms > cfg._idle_cache_expires.load()) {
        LOG_DEBUG("idle gc: drop all read cache for ino={}", _ino);
        drop_all_read_cache(lock, false);
        return;
    }
    // The sweep takes _mtx itself with try_lock, so the lock is released first.
    lock.unlock();
    gc_long_term_unused_buffer(gc_line);
}

size_t TovfsFileHandle::read_cache_block_count() const {
    MutexLock lock(_mtx);
    return _read_buffer_map.size();
}

// Maps each part to true when its block is filled, or to false for a placeholder whose load is in
// flight.
std::map<int64_t, bool> TovfsFileHandle::read_cache_state() const {
    MutexLock lock(_mtx);
    std::map<int64_t, bool> state;
    for (const auto& [part, buf] : _read_buffer_map) state[part] = buf != nullptr;
    return state;
}

int64_t TovfsFileHandle::seq_read_count() const {
    MutexLock lock(_mtx);
    return _seq_read_count;
}

int64_t TovfsFileHandle::max_cached_part_number() const {
    MutexLock lock(_mtx);
    return _max_cached_part_number;
}

}  // namespace zarvo::tov::tovfs2
