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
