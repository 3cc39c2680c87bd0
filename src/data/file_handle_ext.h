// TovfsFileHandleExt: what the kernel holds as the file handle value of one open regular file:
// the inode number and the inode's shared data handle. Created by open and create, destroyed by
// release on a FUSE worker. Its own address is the owner of the advisory locks taken through it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "meta/inode_cache.h"
#include "meta/open_handle.h"

namespace zarvo::tov::tovfs2 {

class TovfsFileHandle;

class TovfsFileHandleExt : public OpenHandle {
  public:
    // opener: the thread that opened the file, as the kernel reported it (0 when unknown).
    TovfsFileHandleExt(uint64_t ino, std::shared_ptr<TovfsFileHandle> fh, pid_t opener = 0,
                       InodeCache* inode_cache = &g_inode_cache);
    // Drops the lock this open file holds on the inode, if the inode is still cached.
    ~TovfsFileHandleExt() override;
    TovfsFileHandleExt(const TovfsFileHandleExt&) = delete;
    TovfsFileHandleExt& operator=(const TovfsFileHandleExt&) = delete;

    // flock(2) on the inode's lock table with this open file as owner; false when the inode is
    // gone or a non-blocking request was refused.
    bool flock(int cmd, const TovfsFlock::GiveUp& give_up = {});
    const std::shared_ptr<TovfsFileHandle>& fh() const { return _fh; }
    uint64_t ino() const { return _ino; }
    uint64_t owner() const { return reinterpret_cast<uintptr_t>(this); }
    // Whether a close(2) by thread `closer` comes from the process that opened the file. A
    // descriptor shared with other processes (fork, a shell's redirection of several
    // commands) gets a FLUSH from each of them as they let go; only the opener's ends the
    // file. False when it cannot be told.
    bool closed_by_opener(pid_t closer) const;
    // The opener's close(2) of this open came (true only the first time it is noted).
    bool note_closed() { return !_closed.exchange(true); }
    bool closed() const { return _closed.load(); }
    InodeCache& inode_cache() const { return *_inode_cache; }

  private:
    const uint64_t _ino;
    const pid_t _opener;
    const std::shared_ptr<TovfsFileHandle> _fh;
    InodeCache* const _inode_cache;
    std::atomic<bool> _closed{false};
};

// The kernel handle value of an open file or directory, and back; null for 0.
uint64_t handle_value(OpenHandle* handle);
OpenHandle* open_handle_of(uint64_t fh);
// The open regular file behind a handle value, or null when it holds none (0, a directory).
TovfsFileHandleExt* file_handle_of(uint64_t fh);

// One close(2) of `handle` by thread `closer`. When this open is the file's only one and the
// process that opened it lets go, the staged data go to the store now rather than at the release,
// whose answer the kernel drops, and removals of the file wait for that store. 0 or the negative
// errno close(2) reports.
int flush_open_handle(TovfsFileHandleExt& handle, const TovfsInodePtr& inode, pid_t closer);

// Ends one open of `inode` (which may be gone, null): a directory handle is freed; a file's
// close reaches its data handle, uploading what the last close of the file has pending. Frees
// `handle`. 0 or a negative errno.
int release_open_handle(OpenHandle* handle, const TovfsInodePtr& inode);

}  // namespace zarvo::tov::tovfs2
