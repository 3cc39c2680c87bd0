// File I/O handlers: open, read, flush, release, fallocate. The kernel's file handle value of an
// open file is a TovfsFileHandleExt; the data work is the inode's TovfsFileHandle's.
#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/deferred_writes.h"
#include "data/file_handle_ext.h"
#include "fuse/fs.h"
#include "maint/sys_maint.h"
#include "mem/mem_pool.h"
#include "mem/read_buffer_ctx.h"
#include "meta/inode_cache.h"
#include "meta/tovfs_dir_handle.h"

namespace zarvo::tov::tovfs2 {

namespace {

// O_WRONLY | O_TRUNC: the open flags a read-only mount refuses.
constexpr int kReadOnlyRefusedFlags = 0x201;

// The kernel takes ENOSYS from OPEN or FLUSH as "this filesystem never needs the request" and
// stops sending it (and, for OPEN, the releases) for the rest of the mount. An operation this
// daemon does not offer for one file must not be reported that way.
int not_enosys(int rc) { return rc == -ENOSYS ? -EOPNOTSUPP : rc; }

// The calling thread of a request, 0 when the kernel made it on its own.
pid_t caller_of(fuse_req_t req) {
    const fuse_ctx* ctx = fuse_req_ctx(req);
    return ctx ? ctx->pid : 0;
}

TovfsFileHandleExt* file_handle(const fuse_file_info* fi) { return file_handle_of(fi->fh); }

const char* open_mode_label(int flags) {
    if (flags & O_WRONLY) return "WRITE";
    if (flags & O_RDWR) return "READWRITE";
    return "READ";
}

// Sends the pieces of ctx straight from the cache buffers. fuse_reply_iov writes them with
// one writev; fuse_reply_data would first copy a reply of several memory pieces into a fresh
// buffer of its own, which costs a copy and page faults on every read that crosses a block.
void reply_read_data(fuse_req_t req, const ReadBufferCtx& ctx) {
    iovec iov[kMaxFuseBufCount];
    const size_t count = std::min(ctx.count(), kMaxFuseBufCount);
    for (size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<char*>(ctx.piece(i).mem);
        iov[i].iov_len = ctx.piece(i).size;
    }
    fuse_reply_iov(req, iov, static_cast<int>(count));
}

}  // namespace

int Fs::do_open(fuse_ino_t ino, fuse_file_info* fi, pid_t opener) {
    const int flags = fi->flags;
    if (cfg._read_only && (flags & kReadOnlyRefusedFlags)) return -EROFS;
    const std::string key = tovfs_get_real_path(ino);
    LOG_INFO("try open: key={} flags={:#o} mode={} trunc={}", key, flags, open_mode_label(flags),
             (flags & O_TRUNC) ? 1 : 0);
    auto inode = g_inode_cache.get(ino);
    if (!inode) {
        LOG_WARN("inode {} not found", ino);
        return -EBADF;
    }
    SysMaint::raise_fs_readahead_on_open();

    // With appends enabled, a write open must know whether the object is appendable.
    bool force = false;
    if (cfg._append_mode.load() != AppendMode::OFF && (flags & (O_WRONLY | O_RDWR))) {
        force = inode->object_type() == ObjectType::UNKNOWN;
    }
    // A release still storing this file (its close(2) has returned) ends first: asked before,
    // the store would answer that the file does not exist.
    inode->wait_file_ops();
    int rc = inode->refresh_attr(force);
    if (rc != 0) {
        LOG_WARN("key={} refresh_attr failed err={}", key, std::strerror(-rc));
        return rc;
    }
    rc = inode->do_file_open(flags, nullptr);
    if (rc != 0) {
        LOG_ERROR("key={} do_file_open failed flags={:#x} err={}", key, flags, std::strerror(-rc));
        return rc;
    }
    auto fh = inode->fh();
    fi->fh = handle_value(new TovfsFileHandleExt(ino, fh, opener));
    fi->direct_io = cfg._is_direct_io ? 1 : 0;
    // The pages the kernel holds stay when they are of the version the store showed last, for
    // an open that only reads. A file with writes not stored yet is no version of the store's;
    // and an open that may write must have its reads reach the handle, whose first read decides
    // which writes it still takes.
    const bool cacheable =
        !cfg._is_direct_io && (flags & O_ACCMODE) == O_RDONLY && !(fh && fh->modified());
    fi->keep_cache = inode->open_keeps_pages(cacheable) ? 1 : 0;
    LOG_DEBUG("opened: key={} keep_cache={}", key, fi->keep_cache ? 1 : 0);
    return 0;
}

void Fs::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    int rc = not_enosys(do_open(ino, fi, caller_of(req)));
    if (rc != 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    if (fuse_reply_open(req, fi) != 0) {
        // The open was interrupted: no release will come for it.
        do_release(ino, fi);
    }
}

int64_t Fs::do_read(fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                    ReadBufferCtx& ctx) {
    if (ino == kRootIno || !g_inode_cache.is_valid(ino)) {
        LOG_ERROR("invalid ino={} err=EBADF", ino);
        return -EBADF;
    }
    TovfsFileHandleExt* ext = file_handle(fi);
    // A shared reference, so that a concurrent release cannot free the handle under the read.
    std::shared_ptr<TovfsFileHandle> fh = ext ? ext->fh() : nullptr;
    if (!fh) {
        LOG_ERROR("invalid file handle ino={} key={} err=EBADFD", ino, g_inode_cache.key_of(ino));
        return -EBADFD;
    }
    auto inode = g_inode_cache.get(ino);
    if (!inode) return -EBADF;
    const std::string key = inode->key();
    LOG_DEBUG("try read: key={} offset={} size={}", key, off, size);
    if (inode->is_deleted()) {
        LOG_WARN("key={} is deleted", key);
        return -ENOENT;
    }
    int64_t n = fh->read(ctx, size, off, fi->fh);
    if (n < 0) {
        LOG_ERROR("key={} err={}", key, std::strerror(static_cast<int>(-n)));
    } else if (static_cast<size_t>(n) != size) {
        LOG_DEBUG("key={} size={} expect={} offset={}", key, n, size, off);
    }
    return n;
}

std::shared_ptr<TovfsFileHandle> Fs::write_target(fuse_ino_t ino, fuse_file_info* fi, int* err) {
    *err = 0;
    if (cfg._read_only) {
        *err = -EROFS;
        return nullptr;
    }
    if (ino == kRootIno || !g_inode_cache.is_valid(ino)) {
        LOG_ERROR("invalid ino={} err=EBADF", ino);
        *err = -EBADF;
        return nullptr;
    }
    TovfsFileHandleExt* ext = file_handle(fi);
    // A shared reference, so that a concurrent release cannot free the handle under the write.
    std::shared_ptr<TovfsFileHandle> fh = ext ? ext->fh() : nullptr;
    if (!fh) {
        LOG_ERROR("invalid file handle ino={} key={} err=EBADFD", ino, g_inode_cache.key_of(ino));
        *err = -EBADFD;
    }
    return fh;
}

int64_t Fs::write_to(fuse_ino_t ino, TovfsFileHandle& fh, const char* buf, size_t size, off_t off,
                     WriteWait* wait) {
    // Checked at every attempt: a write that waited may find the file gone.
    auto inode = g_inode_cache.get(ino);
    if (!inode) return -EBADF;
    const std::string key = inode->key();
    LOG_DEBUG("try write: key={} offset={} size={}", key, off, size);
    if (inode->is_deleted()) {
        LOG_WARN("key={} is deleted", key);
        return -ENOENT;
    }
    const int64_t n = fh.write(buf, size, off, wait);
    if (n < 0) LOG_ERROR("key={} err={}", key, std::strerror(static_cast<int>(-n)));
    return n;
}

int64_t Fs::do_write(fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    int err = 0;
    std::shared_ptr<TovfsFileHandle> fh = write_target(ino, fi, &err);
    if (!fh) return err;
    auto inode = g_inode_cache.get(ino);
    if (!inode) return -EBADF;
    const auto start = std::chrono::steady_clock::now();
    int64_t n = 0;
    if (inode->object_type() == ObjectType::APPEND) {
        // The kernel passes the open file's flags with every write.
        LOG_DEBUG("try write: key={} offset={} size={}", inode->key(), off, size);
        if (inode->is_deleted()) return -ENOENT;
        n = fh->append_write(buf, size, off, (fi->flags & O_APPEND) != 0);
        if (n < 0) LOG_ERROR("key={} err={}", inode->key(), std::strerror(static_cast<int>(-n)));
    } else {
        n = write_to(ino, *fh, buf, size, off, nullptr);
    }
    LOG_DEBUG("write cost: {} us key={}",
              std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              inode->key());
    return n;
}

void Fs::write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
               fuse_file_info* fi) {
    auto reply = [req](int64_t n) {
        if (n < 0) {
            fuse_reply_err(req, static_cast<int>(-n));
        } else {
            fuse_reply_write(req, static_cast<size_t>(n));
        }
    };
    auto inode = g_inode_cache.get(ino);
    if (!g_deferred_writes || !inode || inode->object_type() == ObjectType::APPEND) {
        reply(do_write(ino, buf, size, off, fi));
        return;
    }
    int err = 0;
    std::shared_ptr<TovfsFileHandle> fh = write_target(ino, fi, &err);
    if (!fh) {
        reply(err);
        return;
    }
    // A write short of memory is answered later by the thread that tries it again, so that it
    // holds no request thread meanwhile; what it has left to write is copied then, since the
    // request's buffer is reused once this handler returns.
    TovfsFileHandle* target = fh.get();  // kept alive by the waiting write
    g_deferred_writes->submit(
        std::move(fh), buf, size, off,
        [ino, target](const char* b, size_t n, off_t o, WriteWait& wait) {
            return write_to(ino, *target, b, n, o, &wait);
        },
        reply, [req] { return fuse_req_interrupted(req) != 0; });
}

void Fs::read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    ReadBufferCtx ctx;
    int64_t n = do_read(ino, size, off, fi, ctx);
    if (n < 0) {
        fuse_reply_err(req, static_cast<int>(-n));
    } else {
        reply_read_data(req, ctx);
    }
    // The reply has been written to the kernel: the scratch memory may be reused.
    if (ctx.ext_buffer() && g_work_mem_pool) g_work_mem_pool->release_buffer(ctx.ext_buffer());
}

int Fs::do_flush(fuse_ino_t ino, fuse_file_info* fi, pid_t closer) {
    const std::string key = tovfs_get_real_path(ino);
    LOG_DEBUG("try flush: {} path={}", ino, key);
    TovfsFileHandleExt* ext = file_handle(fi);
    std::shared_ptr<TovfsFileHandle> fh = ext ? ext->fh() : nullptr;
    if (!fh) {
        LOG_ERROR("invalid file handle ino={} key={} err={}", ino, key, std::strerror(0));
        return 0;
    }
    if (cfg._read_only) return 0;
    // close(2) answers for the upload of the file's last open.
    const int rc = flush_open_handle(*ext, g_inode_cache.get(ino), closer);
    if (rc != 0) LOG_WARN("key={} err={}", key, std::strerror(-rc));
    return rc;
}

void Fs::flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    fuse_reply_err(req, -not_enosys(do_flush(ino, fi, caller_of(req))));
}

int Fs::do_release(fuse_ino_t ino, fuse_file_info* fi) {
    LOG_DEBUG("try release: {} path=\"{}\"", ino, tovfs_get_real_path(ino));
    auto inode = g_inode_cache.get(ino);
    if (!inode) LOG_WARN("ino={} not exist, close file handle directly", ino);
    // What was opened decides, not what the name is now: a HEAD may have turned it into the
    // other kind meanwhile.
    const int rc = release_open_handle(open_handle_of(fi->fh), inode);
    fi->fh = 0;
    if (inode) {
        LOG_DEBUG("released: {} path={} ref_count={}", ino, inode->get_key(), inode->ref_count());
    }
    return rc;
}

void Fs::release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // The kernel ignores this answer; a failure is visible in the log only.
    fuse_reply_err(req, -do_release(ino, fi));
}

void Fs::fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                   fuse_file_info* /*fi*/) {
    if (cfg._read_only) {
        fuse_reply_err(req, EROFS);
        return;
    }
    LOG_WARN("fallocate not supported: key={} mode={} offset={} length={} err=EOPNOTSUPP",
             tovfs_get_real_path(ino), mode, offset, length);
    fuse_reply_err(req, EOPNOTSUPP);
}

}  // namespace zarvo::tov::tovfs2
