#include "fuse/fs.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/metrics.h"
#include "common/util.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/deferred_writes.h"
#include "data/file_handle_ext.h"
#include "maint/sys_maint.h"
#include "mem/mem_pool.h"
#include "meta/fs_util.h"
#include "meta/inode_cache.h"
#include "sched/task_mgr.h"
#include "tov/tov_client_impl.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

namespace {

// FUSE_SET_ATTR_MODE | _UID | _GID | _SIZE: the changes a read-only mount refuses.
constexpr int kWriteAttrBits = 0x1 | 0x2 | 0x4 | 0x8;
constexpr uint64_t kStatfsCount = 16777216;

// A POSIX ACL reaches a daemon without ACL support as these attributes. It would decide access
// but is not stored: refused, as filesystems without ACLs do, so that setfacl says so and cp
// falls back to the mode.
bool is_acl_xattr(const char* name) {
    return std::strcmp(name, "system.posix_acl_access") == 0 ||
           std::strcmp(name, "system.posix_acl_default") == 0;
}

void strip_one_trailing_slash(std::string& s) {
    if (!s.empty() && s.back() == '/') s.pop_back();
}

// The pools made by create_mem_pools stay for the rest of the process.
void register_memory_metrics() {
    std::vector<MemPool*> pools;
    for (MemPool* pool : {g_read_mem_pool.get(), g_write_mem_pool.get(), g_append_mem_pool.get()}) {
        if (pool != nullptr) pools.push_back(pool);
    }
    g_metrics.set_sampled_gauge("tovfs2_memory_pool_bytes",
                                "Memory held by the data buffer pools (in use or idle).", [pools] {
                                    std::vector<MetricSample> samples;
                                    for (MemPool* pool : pools) {
                                        samples.emplace_back("pool=\"" + pool->pool_type() + "\"",
                                                             static_cast<double>(pool->acquired()));
                                    }
                                    return samples;
                                });
    g_metrics.set_sampled_gauge(
        "tovfs2_memory_limit_bytes", "The limit of the data buffer pools together (memory_limit).",
        [] {
            return std::vector<MetricSample>{{"", static_cast<double>(cfg._mem_limit.load())}};
        });
}

}  // namespace

std::string tovfs_get_real_path(fuse_ino_t ino) {
    std::string key = cfg._bucket_prefix;
    if (ino != kRootIno) {
        if (auto inode = g_inode_cache.get(ino)) key = inode->key();
    }
    strip_one_trailing_slash(key);
    return key;
}

std::string tovfs_make_real_path(fuse_ino_t parent, std::string name) {
    if (name != "/") strip_one_trailing_slash(name);
    std::string parent_key = tovfs_get_real_path(parent);
    if (parent_key.empty()) return name;
    if (parent_key.back() == '/') return parent_key + name;
    return parent_key + "/" + name;
}

std::string tovfs_parent_key(const std::string& key) {
    auto pos = key.rfind('/');
    return pos == std::string::npos ? std::string() : key.substr(0, pos);
}

void Fs::init(void* /*userdata*/, fuse_conn_info* conn) {
    LOG_INFO("fuse init: max_write={}", conn->max_write);
    create_mem_pools();
    register_memory_metrics();
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;

    // Threads start here, after daemonising; the entry point created and wired their objects
    // and brought the bucket up before mounting.
    g_task_mgr->start();
    g_sys_maint->start();
    if (g_deferred_writes) g_deferred_writes->start();
    start_page_drops();

    if (cfg._fuse_max_background > 0) {
        conn->max_background = cfg._fuse_max_background;
        LOG_INFO("fuse init done: max_background={} (overriding kernel default 12)",
                 cfg._fuse_max_background);
    } else {
        LOG_INFO("fuse init done: max_background kept at kernel default 12 (config=0)");
    }
}

void Fs::destroy(void* /*userdata*/) {
    LOG_INFO("fuse destroy");
    if (g_deferred_writes) g_deferred_writes->stop();
    g_task_mgr->stop();
    cfg.stop_reload_thread();
    g_sys_maint->stop();
    stop_page_drops();
}

int Fs::do_lookup(const std::string& key, fuse_entry_param& e, OpType op) {
    auto [inode, err] = g_inode_cache.ref_cache(key);
    if (!inode) {
        if (op == OP_LOOKUP && cfg._dir_expires > 0) {
            std::string parent = tovfs_parent_key(key);
            if (!parent.empty()) {
                auto dir = g_inode_cache.get(parent);
                if (dir && !dir->dir_cache_is_expired()) {
                    LOG_DEBUG("failed to get {} from parent path[{}] cache, skip head tov", key,
                              parent);
                    g_inode_cache.note_absent(key);
                    return -ENOENT;
                }
            }
        }
        inode = g_inode_cache.ref(key, &err, true);
        if (!inode) {
            LOG_DEBUG("failed to lookup: key={} err={}", key, std::strerror(-err));
            return err != 0 ? err : -EIO;
        }
    }
    if (op == OP_MKDIR && cfg._dir_expires != 0) {
        inode->update_dir_cache_expire_time(TovfsInode::Clock::now());
    }
    e = fuse_entry_param{};
    e.ino = inode->ino();
    inode->stat(&e.attr);
    if (S_ISDIR(e.attr.st_mode) && cfg._meta_expires != 0) {
        e.attr_timeout = 1.0;
        e.entry_timeout = 1.0;
    } else if (!S_ISDIR(e.attr.st_mode) && !inode->is_unstored()) {
        // For as long as the daemon would answer from its cache anyway. A name the kernel may
        // not trust at all is one it deletes (inode, pages and all) as soon as nobody uses it,
        // which leaves nothing for the next open to keep.
        e.entry_timeout = e.attr_timeout = inode->fresh_for();
    }
    return 0;
}

void Fs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const std::string key = tovfs_make_real_path(parent, name);
    LOG_DEBUG("key={}", key);
    fuse_entry_param e{};
    // No object can have a longer key; the store would refuse to be asked.
    int rc = key.size() > FsUtil::kKeyMax ? -ENAMETOOLONG : do_lookup(key, e, OP_LOOKUP);
    settle_page_drops();
    if (rc == -ENOENT) {
        e = fuse_entry_param{};
        fuse_reply_entry(req, &e);
    } else if (rc != 0) {
        fuse_reply_err(req, -rc);
    } else if (fuse_reply_entry(req, &e) != 0) {
        // The kernel did not take the entry (interrupted request): no forget will come for it.
        g_inode_cache.unref(e.ino, 1);
    }
}

int Fs::do_getattr(fuse_ino_t ino, struct stat* st) {
    if (ino == kRootIno) {
        FsUtil::init_default_stat(st);
        st->st_ino = kRootIno;
        st->st_size = 4096;
        st->st_blocks = 8;
        return 0;
    }
    auto inode = g_inode_cache.get(ino);
    if (!inode) {
        LOG_WARN("inode {} not found", ino);
        return -EBADF;
    }
    inode->stat(st);
    LOG_DEBUG("key={} size={} ref={}", inode->key(), st->st_size, inode->ref_count());
    return 0;
}

void Fs::getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
    struct stat st {};
    int rc = do_getattr(ino, &st);
    if (rc != 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    fuse_reply_attr(req, &st, cfg._meta_expires.load());
}

int Fs::do_setattr(fuse_ino_t ino, const struct stat* attr, int to_set, fuse_file_info* fi,
                   struct stat* st) {
    if (cfg._read_only && (to_set & kWriteAttrBits) != 0) return -EROFS;
    int rc = do_getattr(ino, st);
    if (rc != 0) return rc;
    if ((to_set & FUSE_SET_ATTR_SIZE) != 0 && attr->st_size != st->st_size) {
        rc = do_truncate(ino, attr->st_size, fi);
        if (rc != 0) return rc;
        rc = do_getattr(ino, st);
        if (rc != 0) return rc;
    }
    if ((to_set & ~FUSE_SET_ATTR_SIZE) == 0) return 0;
    rc = do_change_attrs(ino, attr, to_set, fi);
    return rc != 0 ? rc : do_getattr(ino, st);
}

int Fs::do_truncate(fuse_ino_t ino, off_t size, fuse_file_info* fi) {
    auto inode = g_inode_cache.get(ino);
    if (!inode) return -EBADF;
    if (inode->is_dir()) return -EISDIR;
    const std::string key = inode->key();
    // The open file's handle (the caller's, or the one another open attached) applies what it
    // can: size 0 always, any size while the file fits in memory.
    std::shared_ptr<TovfsFileHandle> fh;
    if (auto* ext = file_handle_of(fi ? fi->fh : 0)) {
        fh = ext->fh();
    }
    if (!fh) {
        // A release storing the file (after its close(2) returned) ends first: truncating
        // the handle it is closing, or the object before its upload lands, would be lost.
        inode->wait_file_ops();
        fh = inode->fh();
    }
    if (fh) {
        int rc = fh->truncate_to(size);
        if (rc == TovfsFileHandle::kClosedMeanwhile) {
            inode->wait_file_ops();
            fh = inode->fh();
            rc = fh ? fh->truncate_to(size) : TovfsFileHandle::kClosedMeanwhile;
        }
        if (rc != TovfsFileHandle::kClosedMeanwhile) {
            LOG_INFO("setattr: truncate open file key={} size={} rc={}", key, size, rc);
            return rc;
        }
    }
    if (size != 0) {
        // A closed file: open it for the change, which the handle applies when the file fits in
        // memory; the close stores it.
        int rc = inode->do_file_open(O_RDWR, nullptr);
        if (rc != 0) return rc;
        fh = inode->fh();
        rc = fh ? fh->truncate_to(size) : -EBADF;
        const int close_rc = inode->do_close(fh);
        LOG_INFO("setattr: truncate closed file key={} size={} rc={} close={}", key, size, rc,
                 close_rc);
        return rc != 0 ? rc : close_rc;
    }
    struct stat cur {};
    inode->stat(&cur);
    int rc = g_tov_ops->create_object(key, cur.st_mode, cur.st_uid, cur.st_gid, std::string());
    if (rc != 0) {
        LOG_ERROR("setattr: truncate key={} failed err={}", key, rc);
        return rc;
    }
    LOG_INFO("setattr: truncated key={} to 0", key);
    return inode->refresh_attr(true);
}

void Fs::setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                 fuse_file_info* fi) {
    // A size change is applied where the data path can; mode, owner and times where they can be
    // stored (see data/attr_change.h). The reply holds the attributes after the change.
    struct stat st {};
    int rc = do_setattr(ino, attr, to_set, fi, &st);
    if (rc != 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    fuse_reply_attr(req, &st, cfg._meta_expires.load());
}

void Fs::do_forget(fuse_ino_t ino, uint64_t nlookup) {
    if (ino == kRootIno) return;
    auto inode = g_inode_cache.get(ino);
    if (!inode) {
        LOG_WARN("inode {} not found", ino);
        return;
    }
    // The cache keeps what it knew of a forgotten name; when it lets a name go that may exist,
    // it marks the parent's listing as no longer complete itself.
    LOG_DEBUG("ino={} key={} nlookup={}", ino, inode->get_key(), nlookup);
    g_inode_cache.unref(ino, static_cast<int64_t>(nlookup));
}

void Fs::forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    do_forget(ino, nlookup);
    fuse_reply_none(req);
}

void Fs::forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) do_forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void Fs::statfs(fuse_req_t req, fuse_ino_t ino) {
    LOG_DEBUG("try statfs: ino={}", ino);
    struct statvfs st {};
    st.f_bsize = 16777216;
    st.f_frsize = 0;
    st.f_blocks = st.f_bfree = st.f_bavail = kStatfsCount;
    st.f_files = st.f_ffree = st.f_favail = kStatfsCount;
    st.f_fsid = 0;
    st.f_flag = 0;
    st.f_namemax = FsUtil::kNameMax;
    fuse_reply_statfs(req, &st);
}

void Fs::access(fuse_req_t req, fuse_ino_t /*ino*/, int mask) {
    fuse_reply_err(req, cfg._read_only && (mask & W_OK) ? EROFS : 0);
}

void Fs::setxattr(fuse_req_t req, fuse_ino_t /*ino*/, const char* name, const char* /*value*/,
                  size_t /*size*/, int /*flags*/) {
    fuse_reply_err(req, cfg._read_only ? EROFS : is_acl_xattr(name) ? EOPNOTSUPP : 0);
}

void Fs::getxattr(fuse_req_t req, fuse_ino_t /*ino*/, const char* /*name*/, size_t /*size*/) {
    fuse_reply_err(req, ENODATA);
}

void Fs::listxattr(fuse_req_t req, fuse_ino_t /*ino*/, size_t size) {
    // No attributes: a size probe learns 0, a read gets an empty list.
    if (size == 0) {
        fuse_reply_xattr(req, 0);
    } else {
        fuse_reply_buf(req, nullptr, 0);
    }
}

void Fs::removexattr(fuse_req_t req, fuse_ino_t /*ino*/, const char* name) {
    fuse_reply_err(req, cfg._read_only ? EROFS : is_acl_xattr(name) ? EOPNOTSUPP : 0);
}

void Fs::fsync(fuse_req_t req, fuse_ino_t /*ino*/, int /*datasync*/, fuse_file_info* /*fi*/) {
    // Data reach the store on flush and release.
    fuse_reply_err(req, 0);
}

}  // namespace zarvo::tov::tovfs2
