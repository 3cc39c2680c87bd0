// InodeCache: the index of every inode the kernel may name, by number and by object key. It hands
// out inode numbers, counts the kernel's lookup references and drops an inode when they reach
// zero. Called from FUSE workers, task workers, rename and maintenance threads; one instance,
// g_inode_cache, lives for the whole process.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "meta/tovfs_inode.h"

namespace zarvo::tov::tovfs2 {

using TovfsInodePtr = std::shared_ptr<TovfsInode>;

// Lock order: _mtx before any inode's _rw_mtx or _rw_key_mtx. An inode's _file_mtx is never
// taken while _mtx is held, and no store request is made under _mtx.
class InodeCache {
  public:
    InodeCache() = default;
    ~InodeCache();
    InodeCache(const InodeCache&) = delete;
    InodeCache& operator=(const InodeCache&) = delete;

    TovfsInodePtr get(uint64_t ino) const;
    TovfsInodePtr get(const std::string& key) const;
    bool is_valid(uint64_t ino) const;
    // The inode's key, or "unknown" when the number is not cached.
    std::string key_of(uint64_t ino) const;
    uint64_t alloc_ino() { return _next_ino.fetch_add(1); }

    // Each successful call below adds one reference that the caller gives back with unref.
    // Cached entries only, refreshed when expired: (inode, 0), (empty, 0) when absent, or
    // (empty, error) when the refresh failed.
    std::pair<TovfsInodePtr, int> ref_cache(const std::string& key);
    // Cached or fetched with a HEAD; *err is written only on failure.
    TovfsInodePtr ref(const std::string& key, int* err, bool refresh);
    // For create: err = -ENOENT when the key was not cached (a new regular file gets an inode).
    TovfsInodePtr ref_create(const std::string& key, int mode, int& err);
    // For an entry of a directory listing, created or refreshed from the listing's stat.
    TovfsInodePtr ref_from_read_dir(const std::string& key, const struct stat& st, int* err);
    void unref(uint64_t ino, int64_t count);
    void unref(const TovfsInodePtr& inode);

    // Deletes a file's object and drops its key entry (restored when the delete fails).
    int unlink(const std::string& key);
    // Drops an unreferenced inode from both maps; returns it so it dies after _mtx is released.
    TovfsInodePtr delete_inode(uint64_t ino);
    // Erases the key entry when it points at expect (any inode when expect is null).
    void remove_path(const std::string& key, TovfsInode* expect);
    // Erases the key entry unless its inode has an open file handle.
    void remove_idle_path(const std::string& key);

    // Callers of the two below hold _mtx exclusively (add) or at least shared (is_open).
    TovfsInodePtr add_inode_unlocked(TovfsInodePtr inode);
    bool is_open_locked(const std::string& path) const;

    // Counts for diagnostics and tests.
    size_t ino_count() const;
    size_t path_count() const;

  private:
    std::unordered_map<std::string, TovfsInodePtr> _path_cache_map;  // guarded by _mtx
    std::unordered_map<uint64_t, TovfsInodePtr> _ino_cache_map;      // guarded by _mtx
    std::atomic<uint64_t> _next_ino{2};
    std::atomic<uint64_t> _commit_round{0};
    mutable std::shared_mutex _mtx;
};

extern InodeCache g_inode_cache;

}  // namespace zarvo::tov::tovfs2
