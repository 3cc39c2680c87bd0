/*
 * Returns idle read-cache blocks to the read pool. The one-argument form resolves the global pool
 * and inode cache, and the two-argument form does the work: it computes a cutoff time from the
 * configured data expiry, then asks the file handle of each inode the pool lists to drop blocks
 * idle since that cutoff.
 */
#include "data/read_cache_gc.h"

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "config/cfg.h"
#include "data/data_cache.h"

namespace zarvo::tov::tovfs2 {

void gc_read_buffers(bool force) {
    // Before the global read pool exists there is nothing to collect, so the call returns at once.
    if (!g_read_mem_pool) return;
    gc_read_buffers(force, *g_read_mem_pool, g_inode_cache);
}

void gc_read_buffers(bool force, const MemPool& read_pool, const InodeCache& inode_cache) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const int64_t expires_s = cfg._data_expires.load();
    // A normal pass keeps blocks used within _data_expires seconds. A forced pass keeps them a
    // quarter of that, capped at 500 ms. With expires 1 s, forced keeps 250 ms; with expires 10 s,
    // forced keeps 500 ms and normal keeps 10 s.
    const auto keep = force ? std::chrono::milliseconds(std::min<int64_t>(expires_s * 250, 500))
                            : std::chrono::milliseconds(expires_s * 1000);
    const Clock::time_point gc_line = now - keep;
    LOG_TRACE("gc_line={} now={}",
              std::chrono::duration_cast<std::chrono::seconds>(gc_line.time_since_epoch()).count(),
              std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());

    // The pool's mutex is not held while handles are touched.
    for (const auto& [ino, count] : read_pool.records_snapshot()) {
        (void)count;
        TovfsInodePtr inode = inode_cache.get(ino);
        if (!inode) continue;
        std::shared_ptr<TovfsFileHandle> fh = inode->fh();  // the inode lock is released here
        if (!fh) continue;
        fh->gc_read_cache(gc_line);
    }
}

}  // namespace zarvo::tov::tovfs2
