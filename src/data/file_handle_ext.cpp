#include "data/file_handle_ext.h"

#include <memory>
#include <utility>

#include "common/metrics.h"
#include "common/sys_util.h"
#include "data/data_cache.h"
#include "meta/tovfs_flock.h"

namespace zarvo::tov::tovfs2 {

TovfsFileHandleExt::TovfsFileHandleExt(uint64_t ino, std::shared_ptr<TovfsFileHandle> fh,
                                       pid_t opener, InodeCache* inode_cache)
    : OpenHandle(Kind::kFile),
      _ino(ino),
      _opener(opener),
      _fh(std::move(fh)),
      _inode_cache(inode_cache) {
    g_metrics.open_files.add(1);
}

bool TovfsFileHandleExt::closed_by_opener(pid_t closer) const {
    return same_process(_opener, closer);
}

TovfsFileHandleExt::~TovfsFileHandleExt() {
    g_metrics.open_files.add(-1);
    // Closing the last descriptor of an open file releases its flock(2) lock, LOCK_UN or not.
    if (auto inode = _inode_cache->get(_ino)) inode->flock().unlock(owner());
}

bool TovfsFileHandleExt::flock(int cmd, const TovfsFlock::GiveUp& give_up) {
    auto inode = _inode_cache->get(_ino);
    return inode && inode->flock().flock(owner(), cmd, give_up);
}

uint64_t handle_value(OpenHandle* handle) { return reinterpret_cast<uintptr_t>(handle); }

OpenHandle* open_handle_of(uint64_t fh) {
    return reinterpret_cast<OpenHandle*>(static_cast<uintptr_t>(fh));
}

TovfsFileHandleExt* file_handle_of(uint64_t fh) {
    OpenHandle* handle = open_handle_of(fh);
    return handle && handle->kind() == OpenHandle::Kind::kFile
               ? static_cast<TovfsFileHandleExt*>(handle)
               : nullptr;
}

int flush_open_handle(TovfsFileHandleExt& handle, const TovfsInodePtr& inode, pid_t closer) {
    const std::shared_ptr<TovfsFileHandle>& fh = handle.fh();
    // Other opens leave the upload to the last one; other processes sharing this open file
    // (children that inherited it, the commands of a shell redirection) leave it to the opener,
    // or to the release when the opener cannot be told.
    const bool by_opener = handle.closed_by_opener(closer);
    const bool last_open = inode && inode->is_sole_open(fh.get()) && by_opener;
    int rc;
    {
        // Marked before the flush asks whether the file was unlinked, and until the close is
        // noted, so that a rename waiting for it then finds only the release to come.
        TovfsInode::FlushStore storing(last_open ? inode.get() : nullptr);
        rc = fh->flush(last_open);
        if (inode && by_opener && handle.note_closed()) inode->note_open_closed();
    }
    // The release stores nothing after a failure: a new file is gone once close(2) says so.
    if (rc != 0 && last_open) handle.inode_cache().file_not_stored(*inode);
    return rc;
}

int release_open_handle(OpenHandle* handle, const TovfsInodePtr& inode) {
    std::unique_ptr<OpenHandle> owned(handle);
    if (!handle || handle->kind() != OpenHandle::Kind::kFile) return 0;
    const std::shared_ptr<TovfsFileHandle>& fh = static_cast<TovfsFileHandleExt*>(handle)->fh();
    if (!inode) return fh ? fh->close(false) : 0;
    const int rc = inode->do_close(fh);
    if (static_cast<TovfsFileHandleExt*>(handle)->closed()) inode->note_closed_open_released();
    return rc;
}

}  // namespace zarvo::tov::tovfs2
