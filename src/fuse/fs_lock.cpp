// flock(2) handler. Locks are kept per inode inside this daemon and never reach the store, so
// they only exclude processes using the same mount.
#include <cerrno>

#include "common/log.h"
#include "data/file_handle_ext.h"
#include "fuse/fs.h"
#include "meta/inode_cache.h"

namespace zarvo::tov::tovfs2 {

int Fs::do_flock(fuse_ino_t ino, fuse_file_info* fi, int op) {
    const std::string key = tovfs_get_real_path(ino);
    LOG_INFO("try flock: key={} op={} fd={}", key, op, fi->fh);
    if (ino == kRootIno) return 0;
    auto inode = g_inode_cache.get(ino);
    if (!inode) return -ENOENT;
    if (inode->is_dir()) return 0;
    auto* ext = reinterpret_cast<TovfsFileHandleExt*>(static_cast<uintptr_t>(fi->fh));
    if (ext == nullptr) {
        LOG_ERROR("key={} invalid file handle", key);
        return -EBADFD;
    }
    if (!ext->flock(op)) {
        LOG_ERROR("key={} op={} failed", key, op);
        return -EAGAIN;
    }
    LOG_INFO("key={} op={} success", key, op);
    return 0;
}

void Fs::flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
    fuse_reply_err(req, -do_flock(ino, fi, op));
}

}  // namespace zarvo::tov::tovfs2
