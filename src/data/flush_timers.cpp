/*
 * Runs the two flush timers: each walks its pool's snapshot of inodes holding buffers, reaches
 * each still-cached inode's file handle, and asks that handle's append or write writer to submit
 * buffers older than the configured interval.
 */
#include "data/flush_timers.h"

#include <memory>

#include "config/cfg.h"
#include "data/data_cache.h"

namespace zarvo::tov::tovfs2 {

namespace {

// The open handle of every inode that holds buffers of `pool`; no pool or inode lock is held
// while `fn` runs.
template <typename Fn>
void for_each_holder(const MemPool& pool, const InodeCache& inode_cache, Fn fn) {
    // The snapshot is taken once per tick, so inodes that gain buffers during the walk wait for
    // the next tick.
    for (const auto& [ino, count] : pool.records_snapshot()) {
        (void)count;
        TovfsInodePtr inode = inode_cache.get(ino);
        // An inode evicted since the snapshot is skipped, and its buffers are not flushed by this
        // tick.
        if (!inode) continue;
        std::shared_ptr<TovfsFileHandle> fh = inode->fh();
        if (fh) fn(*fh);
    }
}

}  // namespace

void flush_expired_append_buffers() {
    if (g_append_mem_pool) flush_expired_append_buffers(*g_append_mem_pool, g_inode_cache);
}

void flush_expired_write_buffers() {
    if (g_write_mem_pool) flush_expired_write_buffers(*g_write_mem_pool, g_inode_cache);
}

void flush_expired_append_buffers(const MemPool& append_pool, const InodeCache& inode_cache) {
    // The interval is read once per tick, so a change takes effect from the next tick.
    const int interval = cfg._append_flush_interval_ms.load();
    for_each_holder(append_pool, inode_cache, [&](TovfsFileHandle& fh) {
        if (OpsAppend* ops = fh.ops_append()) ops->try_expire_buffer(interval);
    });
}

void flush_expired_write_buffers(const MemPool& write_pool, const InodeCache& inode_cache) {
    const int interval = cfg._write_flush_interval_ms.load();
    for_each_holder(write_pool, inode_cache, [&](TovfsFileHandle& fh) {
        if (OpsWrite* ops = fh.ops_write(); ops && ops->is_active()) {
            ops->try_expire_buffers(interval);
        }
    });
}

}  // namespace zarvo::tov::tovfs2
