// TovfsFileHandle read path: sequential detection, read-ahead choice, block scheduling and the
// copy loop with its direct-read fallback.
#include <algorithm>
#include <cerrno>

#include "common/bytes_str.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/sys_util.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/read_task.h"

namespace zarvo::tov::tovfs2 {

namespace {

// copy_blocks waits on _cv at most this long at a time before it checks again. The warning
// threshold since the last progress rises by kReadWaitWarnStepMs after each warning.
constexpr auto kReadWaitSlice = std::chrono::seconds(10);
constexpr int64_t kReadWaitWarnStepMs = 10000;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

int64_t ms_since(TovfsFileHandle::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TovfsFileHandle::Clock::now() - t)
        .count();
}

}  // namespace

// True once the run of forward reads reaches the configured count.
bool TovfsFileHandle::in_seq_mode() const { return _seq_read_count >= cfg._seq_read_count.load(); }

// Returns the bytes added to ctx, 0 at or past the end, or a negative errno. Cached blocks are
// served under _mtx. The rest comes, without the mutex, from the disk cache or straight from the
// store.
int64_t TovfsFileHandle::read(ReadBufferCtx& ctx, size_t size, off_t offset, uint64_t fh) {
    auto inode = get_inode();
    if (!inode) {
        LOG_ERROR("can not read file as inode is null ino={}", _ino);
        return -EBADF;
    }
    // Readers must see what earlier appends of this file wrote.
    if (_ops_append) _ops_append->flush();
    const std::string key = inode->get_key();
    // probe_disk_version takes _mtx itself and may issue a HEAD, so it runs before the lock below
    // is taken.
    if (_disk_cache) probe_disk_version(inode, key);

    UniqueLock lock(_mtx);
    if (_op_type.load() == TovfsFileOpType::MemFile && _memory_file_inited) {
        return memory_file_read(ctx, size, offset);
    }
    if (_is_closing.load() || _op_type.load() == TovfsFileOpType::Write) {
        LOG_WARN("file is closing or not opened for read key={}", key);
        return -EBADF;
    }
    if (offset >= _file_size) {
        LOG_DEBUG("read beyond file size key={} offset={} size={}", key, offset, size);
        return 0;
    }
    // A file larger than the memory-file limit is read as a plain read stream.
    if (_file_size > cfg._max_mem_file_size.load()) _op_type = TovfsFileOpType::Read;
    _last_read_time = Clock::now();

    const int64_t block = cfg._block_size;
    const int64_t gap = offset - _file_offset;
    LOG_DEBUG(
        "[READ GAP] key={} fh={:x} gap={} offset={} size={} seq_count={} seq_bytes={} "
        "last_eof={} max_read_offset={} max_cached_part={}",
        key, fh, BytesToStr(gap, UnitMiB), offset, size, _seq_read_count, _seq_read_bytes,
        _file_offset, _max_read_offset, _max_cached_part_number);

    // Sequential detection: forward by at most the gap extends the run; back by more than the
    // gap starts a new one; anything else leaves the run as it is.
    const int64_t seq_gap = cfg._seq_read_gap.load() != 0 ? cfg._seq_read_gap.load() : 3 * block;
    // Example with 4 MiB blocks and gap 0 (seq_gap 12 MiB), where the furthest read ended at 100
    // MiB: a read at 105 MiB extends the run, one at 80 MiB restarts it, and one at 95 MiB leaves
    // it as it is.
    if (offset >= _max_read_offset && offset - _max_read_offset <= seq_gap) {
        ++_seq_read_count;
    } else if (_max_read_offset - offset > seq_gap) {
        _seq_read_count = 1;
        _max_read_offset = 0;
        _max_cached_part_number = 0;
    }

    // Clamped to the end of the file. For example, a 1 MiB read at 9.5 MiB of a 10 MiB file gives
    // 0.5 MiB.
    const int64_t len = std::min<int64_t>(static_cast<int64_t>(size), _file_size - offset);
    const bool contiguous = offset == _file_offset;
    _file_offset = offset + len;
    _max_read_offset = std::max(_max_read_offset, offset + len);
    // Length of the current contiguous run. A read that does not follow the previous one restarts
    // it at its own length. drop_out_of_range_read_cache and the INC window both use it.
    _seq_read_bytes = contiguous ? _seq_read_bytes + len : len;

    choose_read_ahead(lock, offset, len, key);
    const int64_t copied = copy_blocks(lock, ctx, size, offset, len, inode, key, gap);
    if (copied >= len) return copied;
    lock.unlock();
    g_metrics.cache_misses.inc();
    // An appendable object grows under one version: nothing of it is kept.
    if (_disk_cache && inode->object_type() != ObjectType::APPEND) {
        return disk_read(ctx, copied, offset + copied, len - copied, key);
    }
    return direct_read(ctx, copied, offset + copied, len - copied, key);
}

// Parts are numbered from 1. cur is the part holding the first byte, endb the part holding the
// last, and last the file's final part. Example: 4 MiB blocks, 4 MiB at 6 MiB gives cur 2 and endb
// 3.
void TovfsFileHandle::choose_read_ahead(UniqueLock& lock, off_t offset, int64_t len,
                                        const std::string& key) {
    const int64_t block = cfg._block_size;
    const int64_t cur = offset / block + 1;
    const int64_t last = ceil_div(_file_size, block);
    const int64_t endb = ceil_div(offset + len, block);
    const PreloadStrategy strategy = cfg._preload_strategy.load();

    if (strategy == PreloadStrategy::OFF) {
        // Nothing may stay cached; every read takes the direct path.
        drop_all_read_cache(lock, false);
        return;
    }

    // Outside a sequential run, nothing is scheduled when both end parts are already present.
    // Otherwise a file above the full-cache threshold gets a configured window around the read,
    // clamped to part 1 and the last part.
    if (!in_seq_mode()) {
        if (_read_buffer_map.count(cur) && _read_buffer_map.count(endb)) return;
        if (_file_size > cfg._full_cache_threshold.load()) {
            const int fwd = cfg._point_preload_blocks_forward.load();
            const int bwd = cfg._point_preload_blocks_backward.load();
            if (fwd > 0 || bwd > 0) {
                cache_range_around(std::max<int64_t>(1, cur - fwd), std::min(last, endb + bwd),
                                   cur);
            }
        } else {
            cache_range_around(1, last, cur);  // a small file is cached whole
        }
        return;
    }

    drop_out_of_range_read_cache(offset, len);
    int64_t window = cfg._preload_blocks.load();
    // Example with rate 1 and 2 initial blocks: after a 40 MiB run of 4 MiB blocks, grown is 12,
    // and the window is the smaller of that and _preload_blocks.
    if (strategy == PreloadStrategy::INC && cfg._seq_read_count.load() >= 0) {
        // The window grows with the length of the contiguous run.
        const auto grown = static_cast<int64_t>(cfg._preload_init_blocks.load() +
                                                cfg._preload_inc_rate * (_seq_read_bytes / block));
        window = std::min(window, grown);
    }
    const int64_t back = cfg._seq_read_gap.load() != 0 ? cfg._seq_read_gap.load() / block : 3;
    // Parts up to the high mark are already scheduled, so scheduling resumes after it, but never
    // more than `back` blocks behind the read.
    const int64_t start = std::max(offset / block - back, _max_cached_part_number + 1);
    const int64_t end = std::min(last, endb + window);
    if (end >= start) {
        cache_range_around(start, end, start);
    } else if (!_read_buffer_map.count(cur)) {
        _max_cached_part_number = 0;
        LOG_WARN("force reset read cache range: ino={} key={} begin={} end={}", _ino, key, cur,
                 end);
        cache_range_around(cur, end, cur);
    }
}

// A range that is empty, starts before part 1 or ends past the file's last part is logged with a
// stack trace and ignored. The walk stops at the first part that cannot be queued. Example: start
// 3, end 6, prio 4 queues 4, 5, 3, 6.
void TovfsFileHandle::cache_range_around(int64_t start, int64_t end, int64_t prio_block) {
    const int64_t block = cfg._block_size;
    if (start < 1 || end < start || (end - 1) * block >= _file_size) {
        if (auto inode = get_inode()) {
            LOG_ERROR("[BUG!!!] inode={} file_size={} start={} end={} prio_block={}", _ino,
                      _file_size, start, end, prio_block);
            dump_stack_trace();
        } else {
            LOG_ERROR("can not cache as inode is null, ino={}", _ino);
        }
        return;
    }
    const Clock::time_point now = Clock::now();
    size_t pending = _task_mgr->pending_task_count(_ino);
    int gc_level = 0;
    // Outward from prio_block: p, p + 1, p - 1, p + 2, p - 2, ...
    for (int64_t d = 0;; ++d) {
        const int64_t up = prio_block + d;
        const int64_t down = prio_block - d;
        const bool up_in = up >= start && up <= end;
        const bool down_in = d > 0 && down >= start && down <= end;
        if (up > end && down < start) break;
        if (up_in && !preload_one_buffer(up, gc_level, now, pending)) break;
        if (down_in && !preload_one_buffer(down, gc_level, now, pending)) break;
    }
}

// An existing entry, filled or a placeholder, counts as scheduled; its atime is refreshed.
// Otherwise the part gets a null placeholder, which copy_blocks treats as loading, plus a
// ReadTask. Returns false to end the caller's walk.
bool TovfsFileHandle::preload_one_buffer(int64_t part_number, int& gc_level, Clock::time_point now,
                                         size_t& pending_count) {
    if (auto it = _read_buffer_map.find(part_number); it != _read_buffer_map.end()) {
        if (it->second) it->second->update_atime();
        _max_cached_part_number = std::max(_max_cached_part_number, part_number);
        return true;
    }
    const bool seq = in_seq_mode();
    const int depth = cfg._preload_queue_depth.load();
    if (seq && depth >= 0) {
        // One stream must not occupy every worker.
        const size_t limit = depth > 0 ? static_cast<size_t>(std::max(depth, cfg._multi_thread))
                                       : static_cast<size_t>(2 * std::max(cfg._multi_thread, 0));
        if (pending_count >= limit) {
            LOG_TRACE("too many pending read tasks for ino={} skip preload part_number={}", _ino,
                      part_number);
            return false;
        }
    }
    // In a sequential run a pool miss gives up at once. Otherwise the handle's own LRU runs, the
    // second miss also forces a buffer collection in the task manager, and the third gives up.
    // gc_level lives across one walk, so this escalation carries over from part to part.
    for (;;) {
        BufferPtr buffer = _read_pool->acquire_with_retry(_ino, 0, 0);
        if (buffer) {
            auto task = std::make_shared<ReadTask>(self(), std::move(buffer), part_number);
            _task_mgr->add_task(task, false);
            _read_task_map[part_number] = std::move(task);
            _read_buffer_map[part_number] = nullptr;
            _max_cached_part_number = std::max(_max_cached_part_number, part_number);
            ++pending_count;
            return true;
        }
        if (seq) {
            LOG_TRACE("reach maximum sequence read count, ino={}", _ino);
            return false;
        }
        if (gc_level >= 2) {
            LOG_WARN("no available memory, read data directly ino={}", _ino);
            return false;
        }
        if (gc_level == 1) _task_mgr->set_force_gc_read_buffer();
        if (!lru_gc_self(now)) return false;
        ++gc_level;
    }
}

// Serves what is cached and returns the bytes served. A filled block goes into the reply as it is.
// A placeholder makes this thread run a queued load, or wait. A part with no entry ends the loop,
// and the caller fetches the rest.
int64_t TovfsFileHandle::copy_blocks(UniqueLock& lock, ReadBufferCtx& ctx, size_t size,
                                     off_t offset, int64_t len, const TovfsInodePtr& inode,
                                     const std::string& key, int64_t gap) {
    const int64_t block = cfg._block_size;
    const bool appendable = inode->object_type() == ObjectType::APPEND;
    int64_t copied = 0;
    int64_t warn_ms = kReadWaitWarnStepMs;
    Clock::time_point progress = Clock::now();

    while (copied < len) {
        const int64_t pos = offset + copied;
        const int64_t blk = pos / block + 1;
        const int64_t within = pos % block;
        auto it = _read_buffer_map.find(blk);
        if (it != _read_buffer_map.end() && it->second) {
            const int64_t n = std::min(len - copied, block - within);
            const BufferPtr& buf = it->second;
            if (appendable && static_cast<int64_t>(buf->eof()) < within + n) {
                // The block was cached before the object grew.
                LOG_DEBUG("[APPEND] buffer eof({}) < required({}) invalidate block {} key={}",
                          buf->eof(), within + n, blk, key);
                // With the entry gone, the loop now meets a miss, so the grown bytes are read from
                // the store.
                release_read_buffer(it);
                continue;
            }
            // The reply holds at most kMaxFuseBufCount pieces: when this piece would be the
            // last one the reply can take and bytes remain after it, read the rest directly.
            if (ctx.count() + 1 >= kMaxFuseBufCount && n < len - copied) break;
            ctx.add_buffer(buf, buf->data() + within, n);
            _unread_blocks.erase(blk);
            g_metrics.cache_hits.inc();
            copied += n;
            progress = Clock::now();
            continue;
        }
        if (it != _read_buffer_map.end()) {
            if (!_read_task_map.empty()) {
                // Loading: run a queued load on this thread rather than wait for a worker.
                auto tit = _read_task_map.lower_bound(blk);
                if (tit == _read_task_map.end()) tit = _read_task_map.begin();
                std::shared_ptr<ReadTask> task = std::move(tit->second);
                _read_task_map.erase(tit);
                lock.unlock(_mtx);
                task->process();
                task.reset();
                lock.lock(_mtx);
                continue;
            }
            // The wait ends on a notify from a block install or a drop, or after the slice.
            // progress is renewed only by a served piece, so a load that stays stuck logs again
            // about every 10 s.
            _cv.wait_for(lock, kReadWaitSlice);
            const int64_t waited = ms_since(progress);
            if (waited > warn_ms) {
                LOG_WARN("read wait too long key={} offset={} size={} block_index={} used_ms={}",
                         key, offset, size, blk, waited);
                warn_ms += kReadWaitWarnStepMs;
            }
            continue;
        }
        break;  // a miss
    }
    if (copied >= len) return copied;

    const int64_t pos = offset + copied;
    LOG_INFO(
        "[MISS] key={} ino={:x} gap={} part_idx={} offset={} remain={} ori_size={} ori_offset={} "
        "max_cached_part={}",
        key, _ino, gap, pos / block + 1, pos, len - copied, size, offset, _max_cached_part_number);
    return copied;
}

BufferPtr TovfsFileHandle::reply_scratch(ReadBufferCtx& ctx, off_t pos, int64_t len,
                                         const std::string& key) {
    // The buffer is stored in ctx, so the reply keeps it. A pool that has none gives null, and
    // callers answer -ENOMEM.
    BufferPtr& scratch = ctx.ext_buffer();
    scratch = _work_pool->get_buffer(len);
    if (!scratch) {
        LOG_ERROR("failed to get buffer from pool key={} offset={} length={}", key, pos, len);
    }
    return scratch;
}

int TovfsFileHandle::get_range(const std::string& key, char* dst, int64_t pos, int64_t len,
                               ObjectMetaData* meta) {
    auto inode = get_inode();
    // When the inode reports its object taken, the store is not asked and kObjectTaken is
    // returned.
    if (inode && inode->object_taken()) return kObjectTaken;
    return _tov_ops->get_obj_range(key, dst, pos, len, meta);
}

int64_t TovfsFileHandle::direct_read(ReadBufferCtx& ctx, int64_t copied, off_t pos, int64_t remain,
                                     const std::string& key) {
    BufferPtr scratch = reply_scratch(ctx, pos, remain, key);
    if (!scratch) return -ENOMEM;
    ObjectMetaData meta;
    const int rc = get_range(key, scratch->data(), pos, remain, &meta);
    if (rc < 0) {
        LOG_WARN("failed to read object key={} offset={} length={} err={}", key, pos, remain, rc);
        return rc;
    }
    scratch->update_eof(rc);
    check_read_meta(meta);  // may drop the cache; this read's bytes stand either way
    // An empty piece is added only when the reply holds nothing else.
    if (rc > 0 || copied == 0) ctx.add_buffer(scratch, scratch->data(), rc);
    direct_read_succeeded();
    return copied + rc;
}

// Does something only after a read-ahead failure. Example: 8 preload blocks of 4 MiB give a cap of
// 32 MiB, so a run of 100 MiB is cut to 16 MiB. That shrinks the INC window and delays trimming.
void TovfsFileHandle::direct_read_succeeded() {
    if (_read_errno.load() == 0) return;
    // The store answers again: forget the failed read-ahead and let the window regrow.
    MutexLock relock(_mtx);
    _read_errno = 0;
    const int64_t cap = static_cast<int64_t>(cfg._preload_blocks.load()) * cfg._block_size;
    _seq_read_bytes = std::min(_seq_read_bytes, cap) / 2;
}

}  // namespace zarvo::tov::tovfs2
