// Directory listing handlers: opendir, readdirplus, releasedir.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/log.h"
#include "config/cfg.h"
#include "data/file_handle_ext.h"
#include "fuse/fs.h"
#include "meta/inode_cache.h"
#include "meta/tovfs_dir_handle.h"

namespace zarvo::tov::tovfs2 {

namespace {

// A reply is sent once this little room is left in the kernel's buffer.
constexpr size_t kMinRoom = 160;

TovfsDirHandle* dir_handle(fuse_file_info* fi) {
    OpenHandle* handle = open_handle_of(fi->fh);
    return handle && handle->kind() == OpenHandle::Kind::kDir ? static_cast<TovfsDirHandle*>(handle)
                                                              : nullptr;
}

}  // namespace

int Fs::do_opendir(fuse_ino_t ino) {
    if (ino == kRootIno) return 0;
    auto inode = g_inode_cache.get(ino);
    if (!inode) {
        LOG_WARN("inode {} not found", ino);
        return -EBADF;
    }
    const std::string key = inode->key();
    int rc = inode->refresh_attr(false);
    if (rc == -ENOENT && inode->is_dir() && inode->is_deleted()) {
        LOG_WARN("key={} is deleted but still referenced, return empty dir", key);
    } else if (rc != 0) {
        LOG_ERROR("key={} err={}", key, std::strerror(-rc));
        return rc;
    }
    if (!inode->is_dir()) {
        LOG_ERROR("key={} is not a dir", key);
        return -ENOTDIR;
    }
    return 0;
}

void Fs::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    LOG_DEBUG("try opendir: key={}", tovfs_get_real_path(ino));
    int rc = do_opendir(ino);
    if (rc != 0) {
        fuse_reply_err(req, -rc);
        return;
    }
    auto handle = std::make_unique<TovfsDirHandle>();
    fi->nonseekable = 1;
    fi->fh = handle_value(handle.get());
    if (fuse_reply_open(req, fi) == 0) {
        handle.release();  // owned by the kernel's open directory until releasedir
    } else {
        fi->fh = 0;  // the open was interrupted: no releasedir will come
    }
}

void Fs::readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    do_readdir(req, ino, size, off, fi, true);
}

void Fs::do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                    bool is_plus) {
    const std::string key = tovfs_get_real_path(ino);
    TovfsDirHandle* handle = dir_handle(fi);
    if (handle == nullptr) {
        LOG_ERROR("ino={} dir_handle is null", ino);
        fuse_reply_err(req, EIO);
        return;
    }
    LOG_DEBUG("try readdir: {} size={} off={} is_plus={}", key, size, off, is_plus);

    std::vector<char> buf(size);
    size_t buf_off = 0;
    int64_t offset = off;
    std::vector<uint64_t> referenced;
    auto fail = [&](int rc) {
        for (uint64_t n : referenced) g_inode_cache.unref(n, 1);
        fuse_reply_err(req, -rc);
    };
    const double timeout = cfg._meta_expires != 0 ? 0.2 : 0.0;

    for (bool first = true;; first = false) {
        std::string name;
        std::string etag;
        struct stat st {};
        int rc = handle->read_dir(key, offset, name, st, first, &etag);
        if (rc == TovfsDirHandle::kEndOfDir) break;
        if (rc < 0) {
            LOG_WARN("key={} err={}", key, std::strerror(-rc));
            fail(rc);
            return;
        }
        // Listed names carry no "/": the child key is the directory key and the name.
        const std::string child = key.empty() ? name : key + "/" + name;
        int err = 0;
        auto inode =
            g_inode_cache.ref_from_read_dir(child, st, handle->started_at(), &err, etag);
        if (!inode) {
            if (err == -ENOENT) {
                LOG_DEBUG("key={} name={} not found, skip", key, name);
                ++offset;
                continue;
            }
            LOG_ERROR("key={} name={} ref failed err={}", key, name, std::strerror(-err));
            fail(err != 0 ? err : -EIO);
            return;
        }
        fuse_entry_param e{};
        e.ino = inode->ino();
        inode->stat(&e.attr);
        // An entry the kernel checks permissions on must be looked up for its stored mode
        // before it is used; a file not stored yet, whose upload may still fail, must be looked
        // up again before each use too.
        e.attr_timeout = inode->needs_stored_attrs() || inode->is_unstored() ? 0.0 : timeout;
        e.entry_timeout = e.attr_timeout;
        LOG_TRACE("dir={} name={} stat_mode={:o} ino={} ref_count={} buf_off={}", key, name,
                  e.attr.st_mode, e.ino, inode->ref_count(), buf_off);
        size_t room = size - buf_off;
        size_t len =
            fuse_add_direntry_plus(req, buf.data() + buf_off, room, name.c_str(), &e, offset + 1);
        if (len > room) {
            // Did not fit: the kernel asks again from this offset.
            g_inode_cache.unref(inode->ino(), 1);
            break;
        }
        referenced.push_back(inode->ino());
        buf_off += len;
        ++offset;
        if (buf_off + kMinRoom >= size) break;
    }
    LOG_DEBUG("ino={} dir_path={} size={} remain_bytes={}", ino, key, size, size - buf_off);
    settle_page_drops();
    if (fuse_reply_buf(req, buf.data(), buf_off) != 0) {
        // The kernel did not take the entries (interrupted request): no forget will come.
        for (uint64_t n : referenced) g_inode_cache.unref(n, 1);
    }
}

void Fs::releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    LOG_DEBUG("try release: {} path: \"{}\"", ino, tovfs_get_real_path(ino));
    release_open_handle(open_handle_of(fi->fh), nullptr);
    fi->fh = 0;
    fuse_reply_err(req, 0);
}

}  // namespace zarvo::tov::tovfs2
