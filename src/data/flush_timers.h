// The bodies of the task manager's two flush timers: "ap-flush" submits append buffers and
// "wr-flush" windowed part buffers that waited longer than their flush interval. Each walks the
// inodes that hold buffers of its pool and only tries the writers' locks.
#pragma once

#include "mem/mem_pool.h"
#include "meta/inode_cache.h"

namespace zarvo::tov::tovfs2 {

void flush_expired_append_buffers();
void flush_expired_write_buffers();
// The same over the given pool and cache.
void flush_expired_append_buffers(const MemPool& append_pool, const InodeCache& inode_cache);
void flush_expired_write_buffers(const MemPool& write_pool, const InodeCache& inode_cache);

}  // namespace zarvo::tov::tovfs2
