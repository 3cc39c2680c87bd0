// Namespace handlers: mkdir, create, unlink, rmdir, rename. They decide from the inode cache
// whether a name exists, have the store adapter create or delete objects, and leave file renames
// to the inode cache, which moves the object and re-keys the inode, and directory renames to the
// engine of the bucket's type. Every one of them refuses on a read-only mount before doing
// anything else.
#include <fcntl.h>
#include <linux/fs.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/metrics.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/file_handle_ext.h"
#include "fuse/fs.h"
#include "kucsdk/model/common.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "meta/fs_util.h"
#include "meta/inode_cache.h"
#include "meta/tov_rename_dir.h"
#include "meta/tovfs_dir_handle.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

namespace {

// The kernel takes ENOSYS from CREATE as "this filesystem has no create" and sends mknod plus
// open for every later creation of the mount, which this daemon does not offer.
int not_enosys(int rc) { return rc == -ENOSYS ? -EOPNOTSUPP : rc; }

const char* err_name(int rc) { return std::strerror(rc < 0 ? -rc : rc); }

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < len) return false;
        for (size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static constexpr uint32_t kMinOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinOfLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += len;
    }
    return true;
}

// A name about to be created (create, mkdir, rename destination): 0, -ENAMETOOLONG for a name
// longer than a directory entry may be or a key longer than the store takes, -EINVAL for a
// name the store's listings cannot carry back (not UTF-8). Names stored by other clients stay
// reachable: only new names are checked.
int check_new_name(const char* name, const std::string& key, bool is_dir) {
    const size_t len = std::strlen(name);
    if (len > FsUtil::kNameMax || key.size() + (is_dir ? 1 : 0) > FsUtil::kKeyMax) {
        LOG_WARN("name too long: key={} name_len={} err=ENAMETOOLONG", key, len);
        return -ENAMETOOLONG;
    }
    if (!is_utf8(name)) {
        LOG_WARN("name is not UTF-8: key={} err=EINVAL", key);
        return -EINVAL;
    }
    return 0;
}

// Drops the reference of a lookup-like call when the name is not handed to the kernel.
struct InodeRef {
    TovfsInodePtr inode;
    ~InodeRef() { g_inode_cache.unref(inode); }
    TovfsInode* operator->() const { return inode.get(); }
    explicit operator bool() const { return inode != nullptr; }
    // The kernel took the entry: its forget gives the reference back.
    TovfsInodePtr release() { return std::exchange(inode, nullptr); }
};

// A directory made (or moved) under the name of a file unlinked while open: the name no longer hides
// anything. On a flat bucket the file's object is a key of its own that the last close would
// delete only later, and it would show up as soon as the directory goes: it goes first.
int drop_unlinked_file(const std::string& key) {
    if (!g_inode_cache.is_unlinked_name(key)) return 0;
    if (cfg._bucket_type != sdk::FLAT) {
        g_inode_cache.forget_unlinked(key, false);
        return 0;
    }
    TovfsInodePtr file = g_inode_cache.unlinked_file(key);
    if (file) file->stop_storing();
    if (int rc = g_tov_ops->delete_object(key); rc != 0 && rc != -ENOENT) {
        LOG_ERROR("key={} delete of unlinked file failed err={}", key, err_name(rc));
        // The name stays the file's: its last close deletes the object after all.
        if (file) file->keep_object_at_close(false);
        return rc;
    }
    g_inode_cache.forget_unlinked(key, true);
    return 0;
}

int do_mkdir(const fuse_ctx* ctx, fuse_ino_t parent, const char* name, mode_t mode,
             fuse_entry_param& e) {
    const std::string key = tovfs_make_real_path(parent, name);
    LOG_DEBUG("try mkdir: {} / {} => {}", tovfs_get_real_path(parent), name, key);
    if (int rc = check_new_name(name, key, true); rc != 0) return rc;
    // The kernel looked the name up just before: when the store said then that it does not
    // exist, asking again would cost a round trip and tell nothing new.
    if (!g_inode_cache.absent_just_now(key)) {
        int err = 0;
        InodeRef existing{g_inode_cache.ref(key, &err, false)};
        if (existing) {
            LOG_WARN("key={} already exist err=EEXIST", key);
            return -EEXIST;
        }
        if (err != -ENOENT) {
            LOG_ERROR("key={} ref failed err={}", key, err_name(err));
            return err;
        }
    }
    if (int rc = drop_unlinked_file(key); rc != 0) return rc;
    const FsUtil::NewOwner owner = FsUtil::new_owner(mode | S_IFDIR, ctx->uid, ctx->gid);
    int rc = g_tov_ops->create_object(key, owner.mode, owner.uid, owner.gid, std::string());
    if (rc != 0) {
        LOG_ERROR("key={} create_object failed err={}", key, err_name(rc));
        return rc;
    }
    g_inode_cache.child_stored(key);
    // The marker was just written: the inode is made from what was written, since asking the
    // store again would cost a round trip and tell nothing new. The lookup takes the kernel's
    // reference.
    InodeRef made{g_inode_cache.ref_new_dir(key, owner.mode, owner.uid, owner.gid)};
    rc = Fs::do_lookup(key, e, OP_MKDIR);
    if (rc != 0) LOG_ERROR("key={} lookup failed err={}", key, err_name(rc));
    return rc;
}

// A name that is not a regular file and not yet cached: the object is made first, then looked up.
int create_special(const fuse_ctx* ctx, const std::string& key, mode_t mode, fuse_file_info* fi,
                   fuse_entry_param& e) {
    if (S_ISDIR(mode)) {
        if (int rc = drop_unlinked_file(key); rc != 0) return rc;
    }
    const FsUtil::NewOwner owner = FsUtil::new_owner(mode, ctx->uid, ctx->gid);
    int rc = g_tov_ops->create_object(key, owner.mode, owner.uid, owner.gid, std::string());
    if (rc != 0) {
        LOG_ERROR("key={} create_object failed err={}", key, err_name(rc));
        return rc;
    }
    g_inode_cache.forget_unlinked(key, false);
    int err = 0;
    InodeRef ref{g_inode_cache.ref(key, &err, false)};
    if (!ref) {
        LOG_ERROR("key={} inode ref failed after create err=EIO", key);
        return -EIO;
    }
    if (!S_ISDIR(mode)) {
        LOG_ERROR("key={} unsupported mode={:o} err=EOPNOTSUPP", key, mode);
        return -EOPNOTSUPP;
    }
    e = fuse_entry_param{};
    e.ino = ref->ino();
    ref->stat(&e.attr);
    fi->fh = handle_value(new TovfsDirHandle());
    ref.release();
    return 0;
}

// Opens the new or existing regular file behind ref for the create request.
int create_open(const std::string& key, fuse_file_info* fi, bool is_new, InodeRef& ref) {
    const int flags = fi->flags;
    if (is_new) {
        LOG_DEBUG("key={} not exist, create", key);
        const AppendMode append_mode = cfg._append_mode.load();
        if (append_mode == AppendMode::FORCE ||
            (append_mode == AppendMode::AUTO && (flags & O_APPEND))) {
            ref->set_object_type(ObjectType::APPEND);
            sdk::ObjectMetaData meta;
            ref->upload_meta(meta);
            if (int rc = g_tov_ops->append_object(key, nullptr, 0, 0, nullptr, &meta); rc != 0) {
                LOG_ERROR("key={} append_object failed err={}", key, err_name(rc));
                return rc;
            }
            ref->set_unstored(false);
            LOG_INFO("key={} as appendable object (mode={}, O_APPEND={})", key,
                     append_mode == AppendMode::FORCE ? "FORCE" : "AUTO",
                     (flags & O_APPEND) ? 1 : 0);
        }
        // The inode carries the new file's mode and owner; every upload of it stores them.
        sdk::ObjectMetaData meta;
        ref->upload_meta(meta);
        int rc = ref->do_file_open(flags, &meta);
        if (rc != 0) {
            LOG_ERROR("key={} do_file_open failed err={}", key, err_name(rc));
            return rc;
        }
        // An object is written at the last close even when nothing is written.
        if (auto fh = ref->fh()) fh->set_is_dirty(true);
        return 0;
    }
    if (ref->is_dir()) {
        LOG_ERROR("key={} is dir", key);
        return -EISDIR;
    }
    if (flags & O_EXCL) {
        LOG_ERROR("key={} already exist", key);
        return -EEXIST;
    }
    LOG_INFO("key={} exists, open", key);
    int rc = ref->do_file_open(flags, nullptr);
    if (rc != 0) {
        LOG_ERROR("open: key={} do_file_open failed flags={:#x} err={}", key, flags, err_name(rc));
        return rc;
    }
    if (flags & O_TRUNC) {
        if (auto fh = ref->fh()) fh->set_is_dirty(true);
    }
    return 0;
}

int do_create(const fuse_ctx* ctx, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi, fuse_entry_param& e) {
    const std::string key = tovfs_make_real_path(parent, name);
    LOG_DEBUG("try create: {} / {} => {}", tovfs_get_real_path(parent), name, key);
    if (int rc = check_new_name(name, key, S_ISDIR(mode)); rc != 0) return rc;
    const FsUtil::NewOwner owner = FsUtil::new_owner(mode, ctx->uid, ctx->gid);
    int err = 0;
    InodeRef ref{g_inode_cache.ref_create(key, owner.mode, owner.uid, owner.gid, err)};
    if (!ref) return create_special(ctx, key, mode, fi, e);

    int rc = create_open(key, fi, err == -ENOENT, ref);
    if (rc != 0) return rc;
    e = fuse_entry_param{};
    e.ino = ref->ino();
    ref->stat(&e.attr);
    LOG_DEBUG("key={} st_mode={:o} is_write={} is_trunc={}", key, e.attr.st_mode,
              (fi->flags & O_ACCMODE) != O_RDONLY ? 1 : 0, (fi->flags & O_TRUNC) ? 1 : 0);
    fi->fh = handle_value(new TovfsFileHandleExt(ref->ino(), ref->fh(), ctx->pid));
    ref.release();
    return 0;
}

int do_unlink(fuse_ino_t parent, const char* name) {
    const std::string key = tovfs_make_real_path(parent, name);
    LOG_DEBUG("try unlink: {} / {} => {}", tovfs_get_real_path(parent), name, key);
    int err = 0;
    InodeRef ref{g_inode_cache.ref(key, &err, false)};
    if (!ref) {
        LOG_DEBUG("key={} not found, reply success", key);
        return 0;
    }
    return g_inode_cache.unlink(key);
}

int do_rmdir(fuse_ino_t parent, const char* name) {
    const std::string key = tovfs_make_real_path(parent, name);
    LOG_DEBUG("try rmdir: {} / {} => {}", tovfs_get_real_path(parent), name, key);
    int err = 0;
    InodeRef ref{g_inode_cache.ref(key, &err, false)};
    if (!ref) {
        LOG_DEBUG("key={} not found, reply success", key);
        return 0;
    }
    if (!ref->is_dir()) {
        LOG_WARN("key={} is not dir err=ENOTDIR", key);
        return -ENOTDIR;
    }
    const std::string prefix = key + "/";
    // Files created here and still open are entries, although the store has none of them yet.
    if (!g_inode_cache.open_unstored_below(prefix, false).empty()) {
        LOG_INFO("key={} has open files not stored yet err=ENOTEMPTY", key);
        return -ENOTEMPTY;
    }
    // Files unlinked while open keep their objects until their last close, but are no entries.
    const std::vector<std::string> unlinked = g_inode_cache.unlinked_below(prefix);
    std::vector<std::string> items;
    if (g_tov_ops->list_subitems(prefix, 2 + static_cast<int>(unlinked.size()), &items) != 0) {
        LOG_ERROR("key={} list_subitems failed err=EIO", key);
        return -EIO;
    }
    std::erase_if(items, [&](const std::string& item) {
        return std::find(unlinked.begin(), unlinked.end(), item) != unlinked.end();
    });
    if (!items.empty()) {
        LOG_INFO("key={} not empty err=ENOTEMPTY", key);
        return -ENOTEMPTY;
    }
    // The directory goes, so the objects of its unlinked files go now rather than at their last
    // close: left behind they would make the directory appear again.
    for (const std::string& gone : unlinked) {
        g_inode_cache.forget_unlinked(gone, true);
        if (int rc = g_tov_ops->delete_object(gone); rc != 0 && rc != -ENOENT) {
            LOG_ERROR("key={} delete of unlinked file failed err={}", gone, err_name(rc));
            return rc;
        }
    }
    int rc = g_tov_ops->delete_object(ref->get_key());
    if (rc != 0) LOG_ERROR("key={} delete_object failed err={}", key, err_name(rc));
    if (rc != 0 && rc != -ENOENT) return rc;
    g_inode_cache.remove_path(key, ref.inode.get());
    ref->mark_deleted();
    return 0;
}

int do_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags) {
    const std::string src = tovfs_make_real_path(parent, name);
    const std::string dst = tovfs_make_real_path(newparent, newname);
    LOG_INFO("try rename: {} => {}", src, dst);
    if (flags & RENAME_EXCHANGE) {
        // A plain rename in its place would overwrite the destination.
        LOG_WARN("rename exchange not supported: src={} dst={} err=EINVAL", src, dst);
        return -EINVAL;
    }
    int err = 0;
    InodeRef ref{g_inode_cache.ref(src, &err, false)};
    if (!ref) {
        LOG_WARN("key={} not exist", src);
        return -ENOENT;
    }
    if (src == dst) return 0;
    if (int rc = check_new_name(newname, dst, ref->is_dir()); rc != 0) return rc;
    if (ref->is_dir()) {
        const std::string src_dir = src + "/";
        const std::string dst_dir = dst + "/";
        if (dst_dir.size() > src_dir.size() && dst_dir.compare(0, src_dir.size(), src_dir) == 0) {
            LOG_ERROR("dst is inside src: src={} dst={}", src, dst);
            return -EINVAL;
        }
        TovRenameOps engine(*g_tov_ops, g_inode_cache);
        // Nothing moves unless the destination may be replaced.
        bool resuming = false;
        if (int rc = engine.check_rename_dst(src, dst, &resuming); rc != 0) {
            return FsUtil::normalize_rename_errno(src, dst, rc);
        }
        if (int rc = drop_unlinked_file(dst); rc != 0) return rc;
        // The long-running engines watch the kernel's interrupt of this request.
        auto interrupted = [req] { return fuse_req_interrupted(req) != 0; };
        GaugeHold in_progress(g_metrics.dir_renames_in_progress);
        int rc;
        if (cfg._bucket_type == sdk::FLAT) {
            rc = engine.rename_dir(src, dst, interrupted);
        } else if (cfg._enable_fast_rename && !resuming) {
            rc = engine.rename_nsdir_fast(src, dst);
        } else {
            // A rename into a destination it partly filled already goes level by level: one store
            // rename refuses a destination that is not empty.
            rc = engine.rename_dir_dfs(src, dst, interrupted);
        }
        return FsUtil::normalize_rename_errno(src, dst, rc);
    }
    // A close(2) storing the destination right now ends first: its store would land on the
    // moved object, and once it is noted only the release is left to wait for.
    if (TovfsInodePtr target = g_inode_cache.get(dst)) target->wait_stores();
    return FsUtil::normalize_rename_errno(src, dst, g_inode_cache.rename_file(src, dst));
}

// The caller's identity for a new object, or null once the request has been refused.
const fuse_ctx* creator_ctx(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (cfg._read_only) {
        fuse_reply_err(req, EROFS);
        return nullptr;
    }
    const fuse_ctx* ctx = fuse_req_ctx(req);
    if (ctx == nullptr) {
        LOG_ERROR("fuse_req_ctx is null parent={} name={} err=EINVAL", parent, name);
        fuse_reply_err(req, EINVAL);
    }
    return ctx;
}

}  // namespace

void Fs::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    const fuse_ctx* ctx = creator_ctx(req, parent, name);
    if (ctx == nullptr) return;
    fuse_entry_param e{};
    int rc = do_mkdir(ctx, parent, name, mode, e);
    if (rc != 0) {
        fuse_reply_err(req, -rc);
    } else if (fuse_reply_entry(req, &e) != 0) {
        g_inode_cache.unref(e.ino, 1);  // interrupted: no forget will come for it
    }
}

void Fs::create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                fuse_file_info* fi) {
    const fuse_ctx* ctx = creator_ctx(req, parent, name);
    if (ctx == nullptr) return;
    fuse_entry_param e{};
    int rc = not_enosys(do_create(ctx, parent, name, mode, fi, e));
    if (rc != 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    if (fuse_reply_create(req, &e, fi) != 0) {
        // Interrupted: neither release nor forget will come for this open.
        do_release(e.ino, fi);
        g_inode_cache.unref(e.ino, 1);
    }
}

void Fs::unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_reply_err(req, cfg._read_only ? EROFS : -do_unlink(parent, name));
}

void Fs::rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_reply_err(req, cfg._read_only ? EROFS : -do_rmdir(parent, name));
}

void Fs::rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                const char* newname, unsigned int flags) {
    fuse_reply_err(
        req, cfg._read_only ? EROFS : -do_rename(req, parent, name, newparent, newname, flags));
}

}  // namespace zarvo::tov::tovfs2
