#include "data/attr_change.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "common/log.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "tov/object_meta.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

namespace {

// How long a change by name waits for the releases of a file its programs have closed.
constexpr std::chrono::milliseconds kReleaseWait{1000};

std::string describe(const TovfsInode::AttrChange& c) {
    std::string out;
    if (c.mode) out += fmt::format(" mode={:04o}", *c.mode & 07777);
    if (c.uid) out += fmt::format(" uid={}", *c.uid);
    if (c.gid) out += fmt::format(" gid={}", *c.gid);
    if (c.mtime) out += fmt::format(" mtime={}", *c.mtime);
    return out;
}

// A directory's mode and owner live in its marker, an empty object: it is written again with
// them, keeping the rest of its metadata (its time, an unfinished rename's record). A directory
// without a marker gets one.
int rewrite_marker(TovfsInode& dir, const TovfsInode::AttrChange& change, TovOps& ops) {
    const std::string key = dir.key();
    sdk::ObjectMetaData old;
    bool is_dir_obj = false;
    bool is_prefix = false;
    if (Err err = ops.head_object(key, &old, is_dir_obj, is_prefix); !err.ok()) {
        LOG_ERROR("setattr: head of dir key={} failed {}", key, err);
        return err.code;
    }
    struct stat cur {};
    dir.stat(&cur);
    sdk::ObjectMetaData meta;
    create_fs_meta(S_IFDIR | (change.mode.value_or(cur.st_mode) & 07777),
                   change.uid.value_or(cur.st_uid), change.gid.value_or(cur.st_gid), meta);
    if (is_dir_obj) {
        for (const auto& [name, value] : old.user_meta()) {
            if (name != kMetaMode && name != kMetaUid && name != kMetaGid) {
                meta.set_user_meta(name, value);
            }
        }
    }
    if (int rc = ops.put_object(key + "/", nullptr, 0, &meta); rc != 0) {
        LOG_ERROR("setattr: rewrite of dir marker key={} failed err={}", key, rc);
        return rc;
    }
    dir.apply_attrs(change);
    LOG_INFO("setattr: dir marker rewritten: key={}{}", key, describe(change));
    return 0;
}

}  // namespace

TovfsInode::AttrChange attr_difference(const struct stat& shown, TovfsInode::AttrChange change) {
    if (change.mode && (*change.mode & 07777) == (shown.st_mode & 07777)) change.mode.reset();
    if (change.uid && *change.uid == shown.st_uid) change.uid.reset();
    if (change.gid && *change.gid == shown.st_gid) change.gid.reset();
    return change;
}

int refuse_unstored(const TovfsInode::AttrChange& difference) {
    // Without the kernel checking modes nothing relies on them: accepted without effect, as
    // are times, which decide nothing.
    if (!cfg._default_permissions) return 0;
    return difference.mode || difference.uid || difference.gid ? -EPERM : 0;
}

int change_attrs(TovfsInode& inode, std::shared_ptr<TovfsFileHandle> fh,
                 TovfsInode::AttrChange change, TovOps& ops) {
    struct stat cur {};
    inode.stat(&cur);
    change = attr_difference(cur, change);
    if (change.empty()) return 0;
    const std::string key = inode.key();
    // With the uid or gid option every entry shows that owner, whatever is stored.
    const bool storable = !(change.uid && cfg._is_tovfs_uid) && !(change.gid && cfg._is_tovfs_gid);
    const bool is_dir = inode.is_dir() && !inode.special_path();
    if (storable && !is_dir && inode.object_type() != ObjectType::APPEND) {
        if (!fh) {
            // Closed by its programs, the file is stored by the release the kernel sends just
            // after close(2) returned: whether that came first must not decide the outcome.
            if (inode.only_releases_pending()) inode.wait_releases(kReleaseWait);
            fh = inode.fh();
        }
        if (fh && fh->with_pending_upload([&] { inode.apply_attrs(change); })) {
            LOG_INFO("setattr: stored with the upload to come: key={}{}", key, describe(change));
            return 0;
        }
    }
    const int rc = refuse_unstored(change);
    if (rc == 0) return 0;
    if (storable && is_dir) {
        change.mtime.reset();
        return rewrite_marker(inode, change, ops);
    }
    LOG_INFO("setattr: refused, stored only when the file is written: key={}{}", key,
             describe(change));
    return rc;
}

}  // namespace zarvo::tov::tovfs2
