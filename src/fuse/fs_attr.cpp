// setattr's changes of mode, owner, group and modification time: unpacked from the request and
// handed to change_attrs (data/attr_change.h), which decides whether they are stored or refused.
#include <ctime>
#include <memory>

#include "data/attr_change.h"
#include "data/data_cache.h"
#include "data/file_handle_ext.h"
#include "fuse/fs.h"
#include "meta/inode_cache.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

int Fs::do_change_attrs(fuse_ino_t ino, const struct stat* attr, int to_set, fuse_file_info* fi) {
    TovfsInode::AttrChange change;
    if (to_set & FUSE_SET_ATTR_MODE) change.mode = attr->st_mode & 07777;
    if (to_set & FUSE_SET_ATTR_UID) change.uid = attr->st_uid;
    if (to_set & FUSE_SET_ATTR_GID) change.gid = attr->st_gid;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
        change.mtime = ::time(nullptr);
    } else if (to_set & FUSE_SET_ATTR_MTIME) {
        change.mtime = attr->st_mtime;
    }
    if (change.empty()) return 0;
    if (ino == kRootIno) {
        // The mounted prefix has no object to hold them.
        struct stat root {};
        do_getattr(ino, &root);
        return refuse_unstored(attr_difference(root, change));
    }
    auto inode = g_inode_cache.get(ino);
    if (!inode) return -EBADF;
    std::shared_ptr<TovfsFileHandle> fh;
    if (auto* ext = file_handle_of(fi ? fi->fh : 0)) fh = ext->fh();
    return change_attrs(*inode, std::move(fh), change, *g_tov_ops);
}

}  // namespace zarvo::tov::tovfs2
