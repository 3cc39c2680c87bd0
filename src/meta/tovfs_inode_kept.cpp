// What TovfsInode keeps for the caches around it: the record the inode cache keeps once the
// kernel forgot the inode, from which a later lookup brings the inode back.
#include <string>

#include "meta/fs_util.h"
#include "meta/tovfs_inode.h"

namespace zarvo::tov::tovfs2 {

TovfsInode::TovfsInode(ino_t ino, const std::string& key, const Kept& kept)
    : _ino(ino), _key(key) {
    init_default();
    FsUtil::init_default_stat(&_stat);
    _stat.st_mode = kept.mode;
    _stat.st_uid = kept.uid;
    _stat.st_gid = kept.gid;
    _stat.st_size = kept.size;
    _stat.st_blocks = (kept.size + 511) / 512;
    _stat.st_atime = static_cast<time_t>(kept.atime);
    _stat.st_mtime = static_cast<time_t>(kept.mtime);
    _stat.st_ctime = static_cast<time_t>(kept.ctime);
    _last_head_time = kept.last_head;
    _changed_here_at = kept.changed_here;
    _object_type = kept.object_type;
    _special_path = kept.special_path;
    _mode_stored = kept.mode_stored;
    _attr_from_listing = kept.from_listing;
    _is_expired = kept.expired;
    _etag = kept.etag;
}

bool TovfsInode::keep(Kept* out) const {
    if (_has_fh.load() || _closing.load() || _is_deleted.load() || is_unlinked() ||
        _unstored.load()) {
        return false;
    }
    SharedLock lk(_rw_mtx);
    out->last_head = _last_head_time;
    out->changed_here = _changed_here_at;
    out->size = _stat.st_size;
    out->atime = _stat.st_atime;
    out->mtime = _stat.st_mtime;
    out->ctime = _stat.st_ctime;
    out->mode = _stat.st_mode;
    out->uid = _stat.st_uid;
    out->gid = _stat.st_gid;
    out->object_type = _object_type;
    out->special_path = _special_path;
    out->mode_stored = _mode_stored;
    out->from_listing = _attr_from_listing.load();
    out->expired = _is_expired.load();
    out->etag = _etag;
    return true;
}

}  // namespace zarvo::tov::tovfs2
