// The destination side of a directory rename: what it may replace, and the record that lets an
// interrupted rename be run again into the destination it already partly filled.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "config/cfg.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "meta/inode_cache.h"
#include "meta/tov_rename_dir.h"
#include "tov/object_meta.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

namespace {

// The user metadata of dst's marker, or nothing when there is no marker (a mere prefix) or the
// store could not say.
bool marker_meta(TovOps& ops, const std::string& dst, sdk::ObjectMetaData* meta) {
    bool is_dir_obj = false;
    bool is_prefix = false;
    Err err = ops.head_object(dst, meta, is_dir_obj, is_prefix);
    return err.ok() && is_dir_obj;
}

// Writes dst's marker with `meta` (its user metadata replaced by the caller).
void put_marker(TovOps& ops, const std::string& dst, const sdk::ObjectMetaData& meta) {
    const int rc = ops.put_object(dir_prefix_of(dst), nullptr, 0, &meta);
    if (rc != 0) {
        LOG_WARN("rename_dir: rewrite dst marker failed: dst={} err={} ({})", dst, rc,
                 std::strerror(-rc));
    }
}

}  // namespace

int TovRenameOps::check_rename_dst(const std::string& src, const std::string& dst, bool* resuming) {
    *resuming = false;
    int err = 0;
    TovfsInodePtr existing = _cache.ref(dst, &err, false);
    if (!existing) return err == -ENOENT ? 0 : err;
    const bool is_dir = existing->is_dir();
    _cache.unref(existing);
    if (!is_dir) {
        LOG_WARN("rename dir onto a file: dst={} err=ENOTDIR", dst);
        return -ENOTDIR;
    }
    const std::string prefix = dir_prefix_of(dst);
    // A file created there and still open is an entry, though not stored yet.
    if (!_cache.open_unstored_below(prefix, false).empty()) {
        LOG_INFO("rename dir onto a dir with open files: dst={} err=ENOTEMPTY", dst);
        return -ENOTEMPTY;
    }
    // Files unlinked while open keep their objects until their last close, but are no entries.
    const std::vector<std::string> unlinked = _cache.unlinked_below(prefix);
    std::vector<std::string> items;
    if (int rc = _ops.list_subitems(prefix, 2 + static_cast<int>(unlinked.size()), &items);
        rc != 0) {
        LOG_ERROR("key={} list_subitems failed err={}", dst, std::strerror(-rc));
        return -EIO;
    }
    std::erase_if(items, [&](const std::string& item) {
        return std::find(unlinked.begin(), unlinked.end(), item) != unlinked.end();
    });
    if (items.empty()) {
        // The directory is replaced, so the objects of its unlinked files go now rather than
        // at their last close: left behind they would show up inside the moved directory.
        for (const std::string& gone : unlinked) {
            _cache.forget_unlinked(gone, true);
            if (int rc = _ops.delete_object(gone); rc != 0 && rc != -ENOENT) {
                LOG_ERROR("key={} delete of unlinked file failed err={}", gone, rc);
                return rc;
            }
        }
        return 0;
    }
    sdk::ObjectMetaData meta;
    if (marker_meta(_ops, dst, &meta)) {
        auto it = meta.user_meta().find(kRenameFromMeta);
        if (it != meta.user_meta().end() && it->second == src) {
            LOG_INFO("rename dir continues an unfinished rename: src={} dst={}", src, dst);
            *resuming = true;
            return 0;
        }
    }
    LOG_INFO("rename dir onto a non-empty dir: dst={} err=ENOTEMPTY", dst);
    return -ENOTEMPTY;
}

void TovRenameOps::mark_unfinished_rename(const std::string& src, const std::string& dst) {
    sdk::ObjectMetaData meta;
    if (!marker_meta(_ops, dst, &meta)) {
        create_fs_meta(S_IFDIR | 0777, cfg._mount_uid, cfg._mount_gid, meta);
    }
    meta.set_user_meta(kRenameFromMeta, src);
    put_marker(_ops, dst, meta);
    LOG_WARN("rename dir unfinished, run it again to finish: src={} dst={}", src, dst);
}

void TovRenameOps::clear_unfinished_rename(const std::string& dst) {
    sdk::ObjectMetaData meta;
    if (!marker_meta(_ops, dst, &meta)) return;
    sdk::ObjectMetaData kept;
    if (meta.has_content_type()) kept.set_content_type(meta.content_type());
    for (const auto& [k, v] : meta.user_meta()) {
        if (k != kRenameFromMeta) kept.set_user_meta(k, v);
    }
    put_marker(_ops, dst, kept);
}

}  // namespace zarvo::tov::tovfs2
