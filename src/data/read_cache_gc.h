// The body of the task manager's read-cache collector ("unuse" thread, about once a second and
// on memory pressure): returns idle read-cache blocks of every open file to the read pool.
#pragma once

#include "mem/mem_pool.h"
#include "meta/inode_cache.h"

namespace zarvo::tov::tovfs2 {

// force: a forced collection after a failed buffer acquisition, with a short idle deadline.
void gc_read_buffers(bool force);
// The same over the given pool and cache.
void gc_read_buffers(bool force, const MemPool& read_pool, const InodeCache& inode_cache);

}  // namespace zarvo::tov::tovfs2
