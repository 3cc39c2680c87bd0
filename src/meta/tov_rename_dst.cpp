// The destination side of a directory rename: what it may replace, the attributes it takes from
// the source, and the record that lets an interrupted rename be run again into the destination
// it already partly filled.
//
// The record is written on the destination's marker before the first object moves and taken
// off only once the source is gone, so that whatever stops a rename half way (an interrupt, a
// failing store, a killed daemon) leaves a destination that the same rename may continue into.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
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

// The metadata of key's own directory object (a marker on flat buckets): 1 when there is one,
// 0 when there is none (a mere prefix, or nothing), or a negative errno when the store could not
// say.
int dir_object_meta(TovOps& ops, const std::string& key, ObjectMetaData* meta) {
    bool is_dir_obj = false;
    bool is_prefix = false;
    Err err = ops.head_object(key, meta, is_dir_obj, is_prefix);
    if (err.ok()) return is_dir_obj ? 1 : 0;
    if (err.code == -ENOENT) return 0;
    LOG_ERROR("rename_dir: head failed: key={} {}", key, err);
    return err.code;
}

// What a directory object carries over to the directory's new name: its content type and user
// metadata without a rename record, and its time, kept as the stored modification time when
// only the store's own time gave it.
ObjectMetaData dir_attrs_of(const ObjectMetaData& marker) {
    ObjectMetaData attrs;
    if (marker.has_content_type()) attrs.set_content_type(marker.content_type());
    for (const auto& [k, v] : marker.user_meta()) {
        if (k != kRenameFromMeta) attrs.set_user_meta(k, v);
    }
    const auto& user = attrs.user_meta();
    if (user.count(kMetaMtime) == 0 && user.count("mtime") == 0 && marker.last_modified() > 0) {
        attrs.set_user_meta(kMetaMtime, std::to_string(marker.last_modified()));
    }
    return attrs;
}

// The attributes of a directory that has no object of its own.
ObjectMetaData default_dir_attrs() {
    ObjectMetaData attrs;
    create_fs_meta(S_IFDIR | 0777, cfg._mount_uid, cfg._mount_gid, attrs);
    return attrs;
}

// What has dst's name: 1 for a directory, 0 for nothing, -ENOTDIR for a file, -EIO when the
// lookup failed.
int rename_dst_kind(InodeCache& cache, const std::string& dst) {
    int err = 0;
    TovfsInodePtr inode = cache.ref(dst, &err, false);
    if (!inode) return err == -ENOENT ? 0 : -EIO;
    const bool is_dir = inode->is_dir();
    cache.unref(inode);
    if (is_dir) return 1;
    LOG_ERROR("rename_dir: dst is not a dir: dst={}", dst);
    return -ENOTDIR;
}

}  // namespace

int TovRenameOps::check_rename_dst(const std::string& src, const std::string& dst, bool* resuming) {
    *resuming = false;
    _resumed.reset();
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
    ObjectMetaData meta;
    if (dir_object_meta(_ops, dst, &meta) == 1) {
        auto it = meta.user_meta().find(kRenameFromMeta);
        if (it != meta.user_meta().end() && it->second == src) {
            LOG_INFO("rename dir continues an unfinished rename: src={} dst={}", src, dst);
            *resuming = true;
            _resumed = dir_attrs_of(meta);
            return 0;
        }
    }
    LOG_INFO("rename dir onto a non-empty dir: dst={} err=ENOTEMPTY", dst);
    return -ENOTEMPTY;
}

int TovRenameOps::source_dir_attrs(const std::string& src, ObjectMetaData* attrs) {
    ObjectMetaData marker;
    const int found = dir_object_meta(_ops, dir_key_of(src), &marker);
    if (found < 0) return -EIO;
    *attrs = found == 1 ? dir_attrs_of(marker) : default_dir_attrs();
    return found;
}

int TovRenameOps::prepare_rename_dst(const std::string& src, const std::string& dst) {
    if (const int kind = rename_dst_kind(_cache, dst); kind != 0) return kind < 0 ? kind : 0;
    ObjectMetaData attrs;
    if (source_dir_attrs(src, &attrs) < 0) return -EIO;
    if (int rc = _ops.put_object(dir_prefix_of(dst), nullptr, 0, &attrs); rc != 0) {
        LOG_ERROR("rename_dir: create dst dir failed: dst={} err={} ({})", dst, rc,
                  std::strerror(-rc));
        return -EIO;
    }
    return 0;
}

int TovRenameOps::open_rename_record(const std::string& src, const std::string& dst,
                                     ObjectMetaData* attrs) {
    // Taken here, so that a later rename through this object starts afresh.
    const std::optional<ObjectMetaData> resumed = std::exchange(_resumed, std::nullopt);
    if (const int kind = rename_dst_kind(_cache, dst); kind < 0) return kind;
    const int found = source_dir_attrs(src, attrs);
    if (found < 0) return -EIO;
    // A continued rename keeps the attributes its first run gave the destination when the source
    // has no directory object to take them from; its record is there already.
    if (resumed) {
        if (found == 0) *attrs = *resumed;
        return 0;
    }
    ObjectMetaData recorded = *attrs;
    recorded.set_user_meta(kRenameFromMeta, src);
    if (int rc = _ops.put_object(dir_prefix_of(dst), nullptr, 0, &recorded); rc != 0) {
        LOG_ERROR("rename_dir: writing the dst marker failed, nothing moved: src={} dst={} "
                  "err={} ({})",
                  src, dst, rc, std::strerror(-rc));
        return -EIO;
    }
    return 0;
}

void TovRenameOps::close_rename_record(const std::string& src, const std::string& dst,
                                       const ObjectMetaData& attrs) {
    if (int rc = _ops.put_object(dir_prefix_of(dst), nullptr, 0, &attrs); rc != 0) {
        // Everything moved; the record left behind only lets a later rename from the same name
        // continue into this directory.
        LOG_WARN("rename_dir: clearing the unfinished-rename record failed: src={} dst={} err={} "
                 "({})",
                 src, dst, rc, std::strerror(-rc));
    }
}

void TovRenameOps::note_unfinished_rename(const std::string& src, const std::string& dst) {
    LOG_WARN("rename dir unfinished, run it again to finish: src={} dst={}", src, dst);
}

}  // namespace zarvo::tov::tovfs2
