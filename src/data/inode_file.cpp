// TovfsInode's open: the members that create or share the inode's file handle. They live with the
// file handle rather than with the rest of the inode because the metadata layer cannot see the
// handle's type; the inode keeps a pointer to it and reaches it through FileHandleHooks.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "meta/tovfs_inode.h"

namespace zarvo::tov::tovfs2 {

// The inode reaches its handle's members through these (the metadata layer cannot see the
// handle's type).
void install_file_handle_hooks() {
    TovfsInode::FileHandleHooks hooks;
    hooks.is_dirty = [](const TovfsFileHandle& fh) { return fh.is_dirty(); };
    hooks.modified = [](const TovfsFileHandle& fh) { return fh.modified(); };
    hooks.live_size = [](const TovfsFileHandle& fh) { return fh.live_size(); };
    hooks.written_size = [](const TovfsFileHandle& fh) {
        return std::max(fh.file_size(), fh.file_offset());
    };
    hooks.close = [](TovfsFileHandle& fh, bool is_final) { return fh.close(is_final); };
    hooks.settle_appends = [](TovfsFileHandle& fh) { fh.append_flush(); };
    hooks.check_read_meta = [](TovfsFileHandle& fh, const sdk::ObjectMetaData& meta) {
        fh.check_read_meta(meta);
        fh.follow_store_size(meta.content_length());
    };
    TovfsInode::set_file_handle_hooks(hooks);
}

namespace {

int access_mode(int oflag) { return oflag & O_ACCMODE; }

}  // namespace

int TovfsInode::do_file_open(int oflag, sdk::ObjectMetaData* /*meta*/) {
    MutexLock flk(_file_mtx);
    WriteLock lk(_rw_mtx);
    if (_is_deleted) {
        LOG_WARN("open deleted file: {} oflag={:o}", key(), oflag);
        return -ENOENT;
    }
    if (S_ISDIR(_stat.st_mode)) {
        LOG_WARN("open dir: {} oflag={:o}", key(), oflag);
        return -EISDIR;
    }
    const bool trunc = (oflag & O_TRUNC) != 0;
    auto append_open = [&]() REQUIRES(_file_mtx, _rw_mtx) {
        // The handle waits for the appends in flight, whose tasks read this inode's key: not
        // under _rw_mtx. _file_mtx keeps other opens and closes out.
        std::shared_ptr<TovfsFileHandle> open_fh = trunc ? _fh : nullptr;
        if (open_fh) {
            // What the handle buffered goes out first: should the store refuse the truncation,
            // the object and the handle still agree on where the file ends.
            lk.unlock(_rw_mtx);
            open_fh->append_flush();
            lk.lock(_rw_mtx);
        }
        const int rc = do_append_file_open(oflag, lk);
        if (rc == 0 && open_fh) {
            lk.unlock(_rw_mtx);
            open_fh->append_truncate_zero();
            lk.lock(_rw_mtx);
        }
        return rc;
    };
    if (_object_type == ObjectType::APPEND) return append_open();

    if (cfg._append_auto_convert && trunc && (oflag & O_APPEND) &&
        cfg._append_mode.load() != AppendMode::OFF &&
        (!_fh || _fh->op_type() == TovfsFileOpType::Invalid ||
         _fh->op_type() == TovfsFileOpType::Read)) {
        LOG_INFO("auto convert to append: {} (oflag={:o})", key(), oflag);
        _object_type = ObjectType::APPEND;
        return append_open();
    }

    if (!_fh) {
        int64_t size = _stat.st_size;
        const int64_t max_mem = cfg._max_mem_file_size;
        // Truncating a file that had data must store the emptied file at close, written or not.
        const bool mark_dirty = trunc && size > 0;
        if (trunc) {
            _stat.st_size = 0;
            _changed_here_at = Clock::now();
            _stat.st_blocks = 0;
            size = 0;
        }
        TovfsFileOpType type;
        if (!trunc && size > 0 && access_mode(oflag) == O_WRONLY) {
            if (max_mem == 0 || size > max_mem) {
                // Too large to edit in memory: writes into it will be refused, but the open
                // must succeed for truncate(1), which opens before it truncates to zero.
                LOG_INFO("open file: {} oflag={:o} file_size: {} only truncation is supported",
                         key(), oflag, size);
                type = TovfsFileOpType::Write;
            } else {
                type = TovfsFileOpType::Invalid;
            }
        } else if (max_mem != 0 && size <= max_mem) {
            type = mark_dirty ? TovfsFileOpType::MemFile : TovfsFileOpType::Invalid;
        } else if (access_mode(oflag) == O_WRONLY || (trunc && access_mode(oflag) == O_RDWR)) {
            type = TovfsFileOpType::Write;
        } else if (access_mode(oflag) == O_RDONLY) {
            type = TovfsFileOpType::Read;
        } else {
            type = TovfsFileOpType::Invalid;
        }
        _fh = std::make_shared<TovfsFileHandle>(_ino, type, size);
        if (mark_dirty) _fh->set_new_handle_dirty();
        _has_fh = true;
        return 0;
    }

    const TovfsFileOpType type = _fh->op_type();
    if (type == TovfsFileOpType::Write && !trunc && access_mode(oflag) == O_RDONLY) {
        LOG_WARN("not support read and write at the same time key={} oflag={:#x}", key(), oflag);
        return -EINVAL;
    }
    if (type == TovfsFileOpType::Read && (access_mode(oflag) == O_WRONLY || trunc)) {
        // A large file's reader has no image to empty; ignoring O_TRUNC would report a
        // truncation that never happens.
        LOG_WARN("not support read and write at the same time key={} oflag={:#x}", key(), oflag);
        return -EINVAL;
    }
    if (trunc && type != TovfsFileOpType::Read) {
        // The handle waits for its own writers and uploads; holding _rw_mtx meanwhile would
        // stall every lookup of this inode. _file_mtx keeps other opens and closes out.
        auto open_fh = _fh;
        lk.unlock();
        const int rc = open_fh->truncate_zero();
        lk.lock();
        if (rc != 0) {
            LOG_ERROR("truncate file: key={} failed err={}", key(), rc);
            return rc;
        }
        _stat.st_size = 0;
        _changed_here_at = Clock::now();
        _stat.st_blocks = 0;
    }
    ++_open_count;
    return 0;
}

int TovfsInode::do_append_file_open(int oflag, WriteLock& lk) {
    if (oflag & O_TRUNC) {
        // Truncation re-creates the object as an empty appendable one (the caller resets an
        // attached handle once it is done). The request goes out without _rw_mtx, which every lookup of
        // this inode needs; _file_mtx keeps other opens and closes out meanwhile.
        const std::string object_key = key();
        sdk::ObjectMetaData meta;
        upload_meta_locked(meta);
        lk.unlock(_rw_mtx);
        const int rc = g_tov_ops->append_object(object_key, nullptr, 0, 0, nullptr, &meta);
        lk.lock(_rw_mtx);
        if (rc != 0) {
            LOG_ERROR("append truncate: key={} recreate failed err={}", object_key, rc);
            return rc;
        }
        _stat.st_size = 0;
        _changed_here_at = Clock::now();
        _stat.st_blocks = 0;
        LOG_INFO("append truncate: {} recreated as empty appendable object", object_key);
    }
    if (_fh) {
        ++_open_count;
    } else {
        // Reads go through the block cache; the handle turns to its append writer when written.
        _fh = std::make_shared<TovfsFileHandle>(_ino, TovfsFileOpType::Read, _stat.st_size);
        _has_fh = true;
    }
    return 0;
}

}  // namespace zarvo::tov::tovfs2
