// flock(2) handler. Locks are kept per inode inside this daemon and never reach the store, so
// they only exclude processes using the same mount.
#include <cerrno>

#include "common/log.h"
#include "data/file_handle_ext.h"
#include "fuse/fs.h"
#include "meta/inode_cache.h"

namespace zarvo::tov::tovfs2 {

int Fs::do_flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
    const std::string key = tovfs_get_real_path(ino);
    LOG_INFO("try flock: key={} op={} fd={}", key, op, fi->fh);
    if (ino == kRootIno) return 0;
    auto inode = g_inode_cache.get(ino);
    if (!inode) return -ENOENT;
    if (inode->is_dir()) return 0;
    auto* ext = file_handle_of(fi->fh);
    if (ext == nullptr) {
        LOG_ERROR("key={} invalid file handle", key);
        return -EBADFD;
    }
    // A waiting request holds a FUSE worker thread: it ends when the waiting process is
    // interrupted (a signal, or killed), so that waiters cannot pile up on the workers or keep
    // the daemon from ending at unmount.
    bool interrupted = false;
    auto give_up = [req, &interrupted] { return interrupted = fuse_req_interrupted(req) != 0; };
    if (!ext->flock(op, give_up)) {
        if (interrupted) {
            LOG_INFO("key={} op={} interrupted while waiting", key, op);
            return -EINTR;
        }
        LOG_ERROR("key={} op={} failed", key, op);
        return -EAGAIN;
    }
    LOG_INFO("key={} op={} success", key, op);
    return 0;
}

void Fs::flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
    fuse_reply_err(req, -do_flock(req, ino, fi, op));
}

}  // namespace zarvo::tov::tovfs2
