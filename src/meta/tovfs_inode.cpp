#include "meta/tovfs_inode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "common/log.h"
#include "config/cfg.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "meta/fs_util.h"
#include "tov/object_meta.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

namespace {

int64_t ms_since(TovfsInode::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TovfsInode::Clock::now() - t)
        .count();
}

// Integer with automatic base (decimal, 0-prefixed octal, 0x-prefixed hex). Text that is not
// entirely a number counts as absent, so a damaged value never becomes mode 0 or time 0.
std::optional<long long> parse_auto_base(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return v;
}

// The first of the named user-metadata entries that is present, non-empty and numeric.
std::optional<long long> user_meta_number(const sdk::ObjectMetaData& meta, const char* name,
                                          const char* fallback) {
    const auto& um = meta.user_meta();
    for (const char* n : {name, fallback}) {
        auto it = um.find(n);
        if (it == um.end() || it->second.empty()) continue;
        if (auto v = parse_auto_base(it->second)) return v;
    }
    return std::nullopt;
}

// Owner ids a stored value may name; (uid_t)-1 means "no change" to the kernel.
constexpr long long kMaxId = 0xffffffffLL;

// Times a stored value may give: from the epoch to the end of year 9999. Anything else is
// damage and the object's store time is shown instead.
bool plausible_time(long long t) { return t >= 0 && t <= 253402300799LL; }

// The stored mode of an object, when it is one a file or directory can have. A value outside
// the mode range, or whose type bits are neither a file nor a directory, is damage: the object
// then gets the default mode of its kind. A directory mode on an object with content is read
// as a file's.
std::optional<mode_t> stored_mode(const sdk::ObjectMetaData& meta, bool is_dir) {
    auto v = user_meta_number(meta, "tovfs-mode", "mode");
    if (!v || *v < 0 || *v > static_cast<long long>(S_IFMT | 07777)) return std::nullopt;
    mode_t mode = static_cast<mode_t>(*v);
    switch (mode & S_IFMT) {
        case 0:
            return mode | (is_dir ? S_IFDIR : S_IFREG);
        case S_IFREG:
            // A directory marker keeps its kind; the bits still say who may use it.
            return is_dir ? (mode & 07777) | S_IFDIR : mode;
        case S_IFDIR:
            if (!is_dir && meta.content_length() > 0) return (mode & 07777) | S_IFREG;
            return mode;
        default:
            return std::nullopt;
    }
}

// Filled once by the entry point before the mount (and by tests) and only read afterwards.
TovfsInode::FileHandleHooks g_fh_hooks;

}  // namespace

void TovfsInode::set_file_handle_hooks(const FileHandleHooks& hooks) { g_fh_hooks = hooks; }

TovfsInode::TovfsInode(ino_t ino, const std::string& key, const struct stat& st)
    : _ino(ino), _key(key) {
    init_default();
    _stat = st;
    _last_head_time = Clock::now();
    _attr_from_listing = true;
}

TovfsInode::TovfsInode(ino_t ino, const std::string& key, int mode) : _ino(ino), _key(key) {
    init_default();
    FsUtil::init_default_stat(&_stat);
    _stat.st_mode = mode;
    time_t now = ::time(nullptr);
    _stat.st_atime = _stat.st_mtime = _stat.st_ctime = now;
    _last_head_time = Clock::now();
}

TovfsInode::TovfsInode(ino_t ino, const std::string& key, mode_t mode, uid_t uid, gid_t gid)
    : TovfsInode(ino, key, static_cast<int>(mode)) {
    _stat.st_uid = uid;
    _stat.st_gid = gid;
    _mode_stored = true;
}

TovfsInode::TovfsInode(ino_t ino, const std::string& key, const sdk::ObjectMetaData& meta,
                       bool is_dir)
    : _ino(ino), _key(key) {
    init_default();
    FsUtil::init_default_stat(&_stat);
    update_meta_locked(meta, is_dir);
}

TovfsInode::~TovfsInode() = default;

void TovfsInode::init_default() {
    _ref_count = 1;
    _is_deleted = false;
    _has_fh = false;
    _open_count = 0;
    _is_expired = false;
    _special_path = false;
    _object_type = ObjectType::UNKNOWN;
    _renamed_round = 0;
    if (cfg._dir_expires > 0) _dir_cache_expire_time = Clock::now();
}

void TovfsInode::stat(struct stat* st) const {
    {
        SharedLock lk(_rw_mtx);
        *st = _stat;
    }
    st->st_ino = _ino;
    // A handle holding writes knows the size better than the cached attributes. It is read
    // without the inode's lock: the handle's figures are lock-free.
    if (auto open_fh = fh(); open_fh && g_fh_hooks.live_size) {
        int64_t size = g_fh_hooks.live_size(*open_fh);
        if (size < 0 && object_type() == ObjectType::APPEND) {
            size = g_fh_hooks.written_size(*open_fh);
        }
        if (size >= 0) {
            st->st_size = size;
            st->st_blocks = (size + 511) / 512;
        }
    }
    bool mode_stored;
    {
        SharedLock lk(_rw_mtx);
        mode_stored = _mode_stored;
    }
    if (!mode_stored) st->st_mode |= S_ISDIR(st->st_mode) ? 0777 : 0666;
    if (cfg._read_only) st->st_mode &= ~static_cast<mode_t>(0222);
    if (is_unlinked()) st->st_nlink = 0;
}

void TovfsInode::upload_meta(sdk::ObjectMetaData& meta) const {
    SharedLock lk(_rw_mtx);
    upload_meta_locked(meta);
}

void TovfsInode::upload_meta_locked(sdk::ObjectMetaData& meta) const {
    if (_mode_stored) create_fs_meta(_stat.st_mode, _stat.st_uid, _stat.st_gid, meta);
    if (_set_mtime) meta.set_user_meta(kMetaMtime, std::to_string(*_set_mtime));
}

void TovfsInode::apply_attrs(const AttrChange& change) {
    WriteLock lk(_rw_mtx);
    if (change.mode || change.uid || change.gid) {
        if (!_mode_stored) {
            // The object stores a mode from now on: the one shown, unless changed here.
            _stat.st_mode |= S_ISDIR(_stat.st_mode) ? 0777 : 0666;
            _mode_stored = true;
        }
        if (change.mode) _stat.st_mode = (_stat.st_mode & S_IFMT) | (*change.mode & 07777);
        if (change.uid) _stat.st_uid = *change.uid;
        if (change.gid) _stat.st_gid = *change.gid;
    }
    if (change.mtime) {
        _set_mtime = change.mtime;
        _stat.st_atime = _stat.st_mtime = _stat.st_ctime = *change.mtime;
    }
}

bool TovfsInode::needs_stored_attrs() const {
    return cfg._default_permissions && _attr_from_listing.load();
}

std::string TovfsInode::get_key() const {
    bool dir;
    bool special;
    {
        SharedLock lk(_rw_mtx);
        dir = S_ISDIR(_stat.st_mode);
        special = _special_path;
    }
    SharedLock lk(_rw_key_mtx);
    return dir && !special ? _key + "/" : _key;
}

bool TovfsInode::is_expired() const {
    int expires = cfg._meta_expires;
    if (expires < 1 || needs_stored_attrs()) return true;
    SharedLock lk(_rw_mtx);
    int64_t limit = static_cast<int64_t>(expires) * 1000;
    if (_object_type == ObjectType::APPEND && limit > 1000) limit = 1000;
    return _is_expired || ms_since(_last_head_time) > limit;
}

double TovfsInode::fresh_for() const {
    int expires = cfg._meta_expires;
    if (expires < 1 || needs_stored_attrs()) return 0;
    SharedLock lk(_rw_mtx);
    int64_t limit = static_cast<int64_t>(expires) * 1000;
    if (_object_type == ObjectType::APPEND && limit > 1000) limit = 1000;
    const int64_t left = limit - ms_since(_last_head_time);
    return _is_expired || left <= 0 ? 0 : static_cast<double>(left) / 1000;
}

void TovfsInode::confirm_exists() {
    if (_is_expired.load() || needs_stored_attrs()) return;
    WriteLock lk(_rw_mtx);
    if (S_ISDIR(_stat.st_mode)) _last_head_time = Clock::now();
}

bool TovfsInode::dir_cache_is_expired() const {
    SharedLock lk(_rw_mtx);
    return Clock::now() >= _dir_cache_expire_time;
}

void TovfsInode::set_dir_cache_expired() {
    WriteLock lk(_rw_mtx);
    _dir_cache_expire_time = Clock::now();
}

void TovfsInode::update_dir_cache_expire_time(Clock::time_point t) {
    WriteLock lk(_rw_mtx);
    if (t >= _dir_cache_expire_time) {
        _dir_cache_expire_time = t + std::chrono::seconds(cfg._dir_expires.load());
    }
}

void TovfsInode::update_meta(const struct stat& st, Clock::time_point listed_at,
                             const std::string& etag) {
    WriteLock lk(_rw_mtx);
    // A truncating open stores the emptied file only at its release, after close(2) returned:
    // a listing made meanwhile still shows the old object.
    if (_closing.load() || (_fh && g_fh_hooks.modified && g_fh_hooks.modified(*_fh)) ||
        listed_at < _changed_here_at) {
        return;
    }
    if ((st.st_mode & S_IFMT) == (_stat.st_mode & S_IFMT)) {
        _last_head_time = Clock::now();
        if (!_fh) _is_expired = false;
    }
    if (!S_ISDIR(st.st_mode)) {
        note_version_locked(etag, st.st_size, !etag.empty());
        // A tag left from an earlier version must not be paired with this size.
        _etag = etag;
    }
    _stat.st_size = st.st_size;
    _stat.st_mtime = st.st_mtime;
    _stat.st_blocks = st.st_blocks;
}

void TovfsInode::update_meta(const sdk::ObjectMetaData& meta, bool is_dir) {
    WriteLock lk(_rw_mtx);
    update_meta_locked(meta, is_dir);
}

void TovfsInode::update_meta_locked(const sdk::ObjectMetaData& meta, bool is_dir) {
    _last_head_time = Clock::now();
    _attr_from_listing = false;
    int64_t size = meta.content_length() > 0 ? meta.content_length() : 0;
    if (!is_dir) note_version_locked(meta.etag(), size, true);
    _etag = meta.etag();
    _stat.st_size = size;
    _stat.st_blocks = (size + 511) / 512;

    if (meta.has_object_type()) {
        std::string t = meta.object_type();
        for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        _object_type = t == "APPENDABLE" ? ObjectType::APPEND : ObjectType::NORMAL;
    }

    time_t mtime = meta.last_modified();
    if (auto v = user_meta_number(meta, "tovfs-mtime", "mtime"); v && plausible_time(*v)) {
        mtime = static_cast<time_t>(*v);
    }
    _stat.st_atime = _stat.st_mtime = _stat.st_ctime = mtime;

    const mode_t mount_mode = cfg._mount_mode;
    _mode_stored = false;
    if (auto mode = stored_mode(meta, is_dir)) {
        if (S_ISDIR(*mode) && !is_dir) {
            _special_path = true;
            std::string k;
            {
                SharedLock klk(_rw_key_mtx);
                k = _key;
            }
            LOG_INFO("tovfs: {} is a special path", k);
        }
        _stat.st_mode = *mode;
        _mode_stored = true;
    } else if (is_dir) {
        _stat.st_mode = mount_mode;
        _stat.st_size = 4096;
        _stat.st_blocks = 8;
    } else {
        _stat.st_mode = S_IFREG | (mount_mode & 07666);
    }

    // The owner recorded at creation; the uid and gid options, when given, hand every entry to
    // the named owner.
    const auto uid = user_meta_number(meta, "tovfs-uid", "uid");
    const auto gid = user_meta_number(meta, "tovfs-gid", "gid");
    struct stat defaults;
    FsUtil::init_default_stat(&defaults);
    _stat.st_uid = !cfg._is_tovfs_uid && uid && *uid >= 0 && *uid < kMaxId
                       ? static_cast<uid_t>(*uid)
                       : defaults.st_uid;
    _stat.st_gid = !cfg._is_tovfs_gid && gid && *gid >= 0 && *gid < kMaxId
                       ? static_cast<gid_t>(*gid)
                       : defaults.st_gid;
}

int TovfsInode::refresh_attr(bool force) {
    // Fresh attributes answer at once, without waiting for a refresh or a file operation that
    // another thread has in flight on this inode.
    if (!force && !is_expired()) return 0;
    UniqueLock rlk(_refresh_mtx);
    if (!force && !is_expired()) return 0;

    const std::string k = key();
    auto open_fh = fh();
    if (open_fh && g_fh_hooks.is_dirty && g_fh_hooks.is_dirty(*open_fh)) {
        // The writer's size and times are newer than the store's.
        LOG_DEBUG("try refresh a writing file: {} reject", k);
        return 0;
    }
    sdk::ObjectMetaData meta;
    bool is_dir_obj = false;
    bool is_prefix = false;
    Err err = g_tov_ops->head_object(k, &meta, is_dir_obj, is_prefix);
    // Only an answer makes the attributes fresh: after a failed request they stay as
    // doubtful as before, and the next call asks again rather than trusting them.
    if (err.ok() || err.code == -ENOENT) _is_expired = false;

    if (err.ok() && is_prefix) {
        WriteLock lk(_rw_mtx);
        // As fresh as any other answer: a prefix-only directory is trusted for meta_expires too.
        _last_head_time = Clock::now();
        _attr_from_listing = false;
        _mode_stored = false;
        _stat.st_mode = S_IFDIR | 0777;
        _stat.st_size = 4096;
        _stat.st_blocks = 8;
        return 0;
    }
    if (err.code == -ENOENT) {
        LOG_WARN("tovfs key={} not exist err={}", k, err);
        WriteLock lk(_rw_mtx);
        _stat.st_size = 0;
        _stat.st_blocks = 0;
        _is_deleted = true;
        return -ENOENT;
    }
    if (!err.ok()) {
        LOG_ERROR("head object failed: key={} {}", k, err);
        return err.code;
    }
    update_meta(meta, is_dir_obj);
    rlk.unlock();
    if (open_fh && g_fh_hooks.check_read_meta) g_fh_hooks.check_read_meta(*open_fh, meta);
    return 0;
}

int TovfsInode::do_close(std::shared_ptr<TovfsFileHandle> fh) {
    UniqueLock flk(_file_mtx);
    WriteLock lk(_rw_mtx);
    if (fh != _fh) {
        lk.unlock();
        flk.unlock();
        return fh ? g_fh_hooks.close(*fh, false) : 0;
    }
    if (_open_count > 0) {
        --_open_count;
        return 0;
    }
    if (!_fh) return 0;

    // The last close. _fh and _open_count change only under _file_mtx, which stays held, so the
    // handle can be asked without _rw_mtx: its own lock comes before the inode's.
    lk.unlock();
    const bool dirty = g_fh_hooks.modified(*fh);
    const int64_t size = g_fh_hooks.written_size(*fh);
    const time_t now = ::time(nullptr);
    lk.lock();
    _stat.st_atime = now;
    if (dirty) {
        _stat.st_mtime = _set_mtime.value_or(now);
        _stat.st_size = size;
        _stat.st_blocks = (size + 511) / 512;
        _last_head_time = Clock::now();
        // The object this close stores has an entity tag of its own, not known here: what a
        // rename checks afterwards is the size stored.
        _etag.clear();
    }
    _closing = true;
    _fh.reset();
    _has_fh = false;
    lk.unlock();

    int rc = g_fh_hooks.close(*fh, false);
    {
        WriteLock clk(_rw_mtx);
        // A later opening of the file is stored with the time of its own upload.
        _set_mtime.reset();
        if (dirty) {
            _changed_here_at = Clock::now();
            // The stored object is a new version, whose entity tag only a HEAD or a listing
            // tells. The kernel's pages took every write, so they are that object until the
            // store names a version (which may be another client's by then); unless nothing
            // was stored.
            _etag.clear();
            _pages = rc == 0 ? Pages::kOwn : Pages::kStale;
            _pages_size = size;
        }
    }
    _closing = false;
    if (_unlink_state.load() == kUnlinkedOpen) {
        // The file has no name: the close stored nothing, and the object goes now unless a
        // new file took the name.
        if (!_keep_object.load()) {
            const std::string k = key();
            const int drc = g_tov_ops->delete_object(k);
            if (drc != 0 && drc != -ENOENT) {
                LOG_ERROR("delete object: key={} failed err={}", k, std::strerror(-drc));
            }
        }
        _is_deleted = true;
        _unlink_done_at = Clock::now().time_since_epoch().count();
        _unlink_state = kUnlinkDone;
        return rc;
    }
    if (rc != 0) _is_expired = true;
    return rc;
}

int TovfsInode::do_file_unlink() {
    MutexLock flk(_file_mtx);
    const std::string k = key();
    {
        WriteLock lk(_rw_mtx);
        if (_fh) {
            // Open descriptors keep reading and writing the file; the object stays in the store
            // for them until the last close, which deletes it and uploads nothing.
            _unlink_state = kUnlinkedOpen;
            LOG_INFO("{} unlinked while open, the object is deleted at the last close", k);
            return kUnlinkDeferred;
        }
    }
    int rc = g_tov_ops->delete_object(k);
    if (rc != 0 && rc != -ENOENT) {
        LOG_ERROR("delete object: key={} failed err={}", k, std::strerror(-rc));
        return rc;
    }
    WriteLock lk(_rw_mtx);
    _is_deleted = true;
    _is_expired = true;
    return 0;
}

int TovfsInode::do_rename(std::string new_key) {
    if (!new_key.empty() && new_key.back() == '/') new_key.pop_back();
    MutexLock flk(_file_mtx);
    // Copy what the requests need and let go of _rw_mtx: lookups take it exclusively under the
    // inode cache's lock, so holding it across a store request would stall every lookup.
    const bool dir = is_dir();
    const std::string k = key();
    auto open_fh = fh();
    const bool dirty = open_fh && g_fh_hooks.is_dirty && g_fh_hooks.is_dirty(*open_fh);
    off_t size;
    std::string etag;
    {
        SharedLock lk(_rw_mtx);
        size = _stat.st_size;
        etag = _etag;
    }

    bool is_dir_obj = false;
    bool is_prefix = false;
    Err err = g_tov_ops->head_object(new_key, nullptr, is_dir_obj, is_prefix);
    if (!err.ok() && err.code != -ENOENT) {
        LOG_ERROR("head object failed during rename: key={} {}", new_key, err);
        return -EIO;
    }
    if (err.ok()) {
        if (!dir && is_prefix) {
            LOG_WARN("{} is file but target key({}) is prefix", k, new_key);
            return -EISDIR;
        }
        if ((is_dir_obj || is_prefix) != dir) {
            LOG_WARN("not support rename a file to a dir or rename a dir to a file: key={}", k);
            return dir ? -ENOTDIR : -EISDIR;
        }
    }
    int rc = dir ? g_tov_ops->rename(k + "/", new_key + "/") : g_tov_ops->rename(k, new_key);
    if (rc == -ENOENT && dirty) {
        // Never uploaded: the handle writes to the inode's new key at close.
        LOG_INFO("rename a dirty open file, nothing to move on the server yet: src={} dst={}", k,
                 new_key);
        return 0;
    }
    if (rc == -ENOENT && !dir) {
        // The rename may have been carried out and its answer lost: sent again, it finds the
        // source gone. The object at the destination tells.
        sdk::ObjectMetaData moved;
        bool moved_dir = false;
        bool moved_prefix = false;
        Err there = g_tov_ops->head_object(new_key, &moved, moved_dir, moved_prefix);
        if (there.ok() && !moved_dir && !moved_prefix && moved.content_length() == size &&
            (etag.empty() || moved.etag() == etag)) {
            LOG_WARN("rename was carried out before its answer was lost: src={} dst={}", k,
                     new_key);
            return 0;
        }
    }
    return rc;
}

bool TovfsInode::is_dir() const {
    SharedLock lk(_rw_mtx);
    return S_ISDIR(_stat.st_mode);
}

std::string TovfsInode::key() const {
    SharedLock lk(_rw_key_mtx);
    return _key;
}

void TovfsInode::set_key(const std::string& key) {
    WriteLock lk(_rw_key_mtx);
    _key = key;
    if (!_key.empty() && _key.back() == '/') _key.pop_back();
}

std::shared_ptr<TovfsFileHandle> TovfsInode::fh() const {
    SharedLock lk(_rw_mtx);
    return _fh;
}

bool TovfsInode::is_sole_open(const TovfsFileHandle* fh) const {
    SharedLock lk(_rw_mtx);
    return fh != nullptr && _fh.get() == fh && _open_count == 0;
}

void TovfsInode::stop_storing() {
    keep_object_at_close();
    wait_stores();
    if (auto open_fh = fh(); open_fh && g_fh_hooks.settle_appends) {
        g_fh_hooks.settle_appends(*open_fh);
    }
}

TovfsInode::FlushStore::FlushStore(TovfsInode* inode) : _inode(inode) {
    if (_inode == nullptr) return;
    MutexLock lk(_inode->_store_mtx);
    ++_inode->_flush_stores;
}

TovfsInode::FlushStore::~FlushStore() {
    if (_inode == nullptr) return;
    MutexLock lk(_inode->_store_mtx);
    if (--_inode->_flush_stores == 0) _inode->_store_cv.notify_all();
}

void TovfsInode::wait_stores() {
    {
        UniqueLock lk(_store_mtx);
        _store_cv.wait(lk, [this]() REQUIRES(_store_mtx) { return _flush_stores == 0; });
    }
    wait_file_ops();
}

bool TovfsInode::only_releases_pending() const {
    SharedLock lk(_rw_mtx);
    return _fh != nullptr && _opens_closed.load() >= _open_count + 1;
}

bool TovfsInode::wait_releases(std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (has_fh()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int64_t TovfsInode::inc_ref_count(int64_t n) {
    WriteLock lk(_rw_mtx);
    return _ref_count += n;
}

int64_t TovfsInode::dec_ref_count(int64_t n) {
    WriteLock lk(_rw_mtx);
    return _ref_count -= n;
}

int64_t TovfsInode::ref_count() const {
    SharedLock lk(_rw_mtx);
    return _ref_count;
}

bool TovfsInode::special_path() const {
    SharedLock lk(_rw_mtx);
    return _special_path;
}

ObjectType TovfsInode::object_type() const {
    SharedLock lk(_rw_mtx);
    return _object_type;
}

void TovfsInode::set_object_type(ObjectType t) {
    WriteLock lk(_rw_mtx);
    _object_type = t;
}

TovfsInode::Clock::time_point TovfsInode::last_head_time() const {
    SharedLock lk(_rw_mtx);
    return _last_head_time;
}

std::string TovfsInode::version_etag() const {
    SharedLock lk(_rw_mtx);
    // A close that stored the file clears the tag: its upload's tag is not known here.
    if (_object_type == ObjectType::APPEND) return {};
    return _etag;
}

}  // namespace zarvo::tov::tovfs2
