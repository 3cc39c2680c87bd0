// What TovfsInode keeps for the caches around it: the record the inode cache keeps once the
// kernel forgot the inode, and which version of the object the kernel's cached pages of the
// file hold, so that an open lets the kernel keep them only while they are the store's.
#include <atomic>
#include <string>

#include "meta/fs_util.h"
#include "meta/tovfs_inode.h"

namespace zarvo::tov::tovfs2 {

namespace {

// Installed once by the FUSE front end when the session starts, and taken away at its end.
std::atomic<TovfsInode::PageDropHook> g_page_drop_hook{nullptr};

}  // namespace

void TovfsInode::set_page_drop_hook(PageDropHook hook) { g_page_drop_hook.store(hook); }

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
    _dir_cache_expire_time = kept.dir_listed_until;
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
    out->dir_listed_until = _dir_cache_expire_time;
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

bool TovfsInode::open_keeps_pages(bool cacheable) {
    WriteLock lk(_rw_mtx);
    if (cacheable && _pages == Pages::kOwn && _object_type != ObjectType::APPEND) {
        // What this mount stored, and no version named since: a HEAD or a listing would have
        // made the pages stale.
        if (_etag.empty() && _pages_size == _stat.st_size) return true;
    }
    const bool same = _pages == Pages::kVersion && !_etag.empty() && _pages_etag == _etag &&
                      _pages_size == _stat.st_size;
    if (!cacheable || _object_type == ObjectType::APPEND) {
        // Pages this open makes are of no version the store named.
        _pages = Pages::kStale;
        return false;
    }
    // Without FOPEN_KEEP_CACHE the open drops every page: what is read from here on is this
    // version, or, when no HEAD or listing named it since this mount stored the file, the
    // version the first read from the store gets.
    _pages = Pages::kVersion;
    _pages_etag = _etag;
    _pages_size = _stat.st_size;
    return same;
}

void TovfsInode::saw_store_etag(const std::string& etag) {
    if (etag.empty()) return;
    WriteLock lk(_rw_mtx);
    if (_pages == Pages::kVersion && _pages_etag.empty()) {
        _pages_etag = etag;
        if (_etag.empty()) _etag = etag;
        return;
    }
    note_version_locked(etag, _pages_size, true);
}

void TovfsInode::note_version_locked(const std::string& etag, int64_t size, bool compare_etag) {
    if (_pages == Pages::kOwn) {
        // Whether the version named is this mount's upload or a later one cannot be told.
        drop_pages_locked();
        return;
    }
    if (_pages != Pages::kVersion) return;
    if (size == _pages_size && (!compare_etag || etag == _pages_etag)) return;
    drop_pages_locked();
}

void TovfsInode::drop_pages_locked() {
    _pages = Pages::kStale;
    if (PageDropHook hook = g_page_drop_hook.load()) hook(_ino);
}

}  // namespace zarvo::tov::tovfs2
