#include "data/file_handle_ext.h"

#include <utility>

#include "common/sys_util.h"
#include "meta/tovfs_flock.h"

namespace zarvo::tov::tovfs2 {

TovfsFileHandleExt::TovfsFileHandleExt(uint64_t ino, std::shared_ptr<TovfsFileHandle> fh,
                                       pid_t opener, InodeCache* inode_cache)
    : _ino(ino), _opener(opener), _fh(std::move(fh)), _inode_cache(inode_cache) {}

bool TovfsFileHandleExt::closed_by_opener(pid_t closer) const {
    return same_process(_opener, closer);
}

TovfsFileHandleExt::~TovfsFileHandleExt() {
    // Closing the last descriptor of an open file releases its flock(2) lock, LOCK_UN or not.
    if (auto inode = _inode_cache->get(_ino)) inode->flock().unlock(owner(), false);
}

bool TovfsFileHandleExt::flock(int cmd, const TovfsFlock::GiveUp& give_up) {
    auto inode = _inode_cache->get(_ino);
    return inode && inode->flock().flock(owner(), cmd, give_up);
}

}  // namespace zarvo::tov::tovfs2
