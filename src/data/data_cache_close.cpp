// TovfsFileHandle flush, close and upload: what is staged (a memory image, streamed parts, the
// windowed writer's parts) becomes one PUT below the part size, a completed multipart upload
// otherwise, or an abort on failure. Storing the object itself is in data_cache_store.cpp.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/write_task.h"

namespace zarvo::tov::tovfs2 {

namespace {

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

int64_t TovfsFileHandle::live_size() const {
    const TovfsFileOpType type = _op_type.load();
    if (type != TovfsFileOpType::Write && type != TovfsFileOpType::MemFile) return -1;
    return std::max(_file_size.load(), _file_offset.load());
}

bool TovfsFileHandle::with_pending_upload(const std::function<void()>& apply) {
    // Every store reads the inode's attributes under _mtx: a PUT as it is sent, a multipart
    // upload as it is completed (the store takes them then). A close marks itself closing
    // first; a flush that stores the file clears the dirty flag after it.
    MutexLock lock(_mtx);
    if (_is_closing.load() || !_is_dirty.load() || _errno.load() != 0 ||
        _op_type.load() == TovfsFileOpType::Read) {
        return false;
    }
    apply();
    return true;
}

void TovfsFileHandle::wait_queue(UniqueLock& lock) {
    while (!_task_queue.empty()) {
        TaskPtr task = _task_queue.front();
        _task_queue.pop_front();
        lock.unlock(_mtx);
        task->process();  // does nothing when a worker took it first
        lock.lock(_mtx);
    }
    lock.unlock(_mtx);
    _counter.wait(0);
    lock.lock(_mtx);
}

int TovfsFileHandle::abort(UniqueLock& lock, const std::string& key) {
    if (_upload_id.empty()) {
        LOG_DEBUG("upload id is empty, return directly");
        return _errno.load();
    }
    while (!_task_queue.empty()) {
        _task_queue.front()->cancel();
        _task_queue.pop_front();
    }
    const std::string upload_key = _upload_key.empty() ? key : _upload_key;
    const std::string upload_id = _upload_id;
    lock.unlock(_mtx);
    _counter.wait(0);
    _tov_ops->abort_multipart_upload(upload_key, upload_id);
    lock.lock(_mtx);
    return _errno.load();
}

void TovfsFileHandle::release_buffer() {
    for (BufferPtr& buf : _memory_file) _write_pool->release(buf, _ino);
    _memory_file.clear();
    _memory_file_inited = false;
    _write_pool->release(_write_buffer, _ino);
    if (_ops_append) _ops_append->release();
    if (_ops_write) _ops_write->release();
    for (auto it = _read_buffer_map.begin(); it != _read_buffer_map.end();) {
        it = release_read_buffer(it);
    }
    _read_task_map.clear();
}

int TovfsFileHandle::flush(bool upload) {
    const int append_rc = _ops_append && _ops_append->used() ? _ops_append->flush() : 0;
    // The upload of the last open sends the window itself: a file below one part must stay a
    // single PUT.
    const int window_rc =
        (!upload && _ops_write && _ops_write->is_active()) ? _ops_write->flush() : 0;
    UniqueLock wlock(_write_mtx, std::defer_lock);
    if (upload) wlock.lock();
    UniqueLock lock(_mtx);
    if (append_rc != 0) {
        set_errno(append_rc);
    } else if (window_rc != 0) {
        set_errno(window_rc);
    }
    if (!upload || _is_closing.load()) {
        if (_op_type.load() != TovfsFileOpType::MemFile) {
            while (!_task_queue.empty()) {
                TaskPtr task = _task_queue.front();
                _task_queue.pop_front();
                lock.unlock();
                task->process();
                lock.lock();
            }
        }
        return _errno.load();
    }
    auto inode = get_inode();
    if (!inode) return -EBADF;
    // Unlinked or deleted meanwhile: there is nothing to store, and the descriptor's close is
    // no failure.
    if (inode->is_deleted() || inode->is_unlinked()) return _errno.load();
    if (!_written) return _errno.load();
    _written = false;
    LOG_DEBUG("[FLUSH] upload key={} op_type={} is_dirty={} file_size={}", inode->get_key(),
              op_type_to_str(_op_type.load()), _is_dirty.load(), _file_size.load());
    const int rc = upload_staged(lock, inode, true);
    // The failure reached the program through close(2); the release must not store the file
    // after all, so the store ends as the program was told.
    if (rc != 0 && _errno.load() == 0) set_errno(rc);
    return rc;
}

int TovfsFileHandle::close(bool is_final) {
    auto inode = get_inode();
    const std::string key = inode ? inode->get_key() : "?";
    if (_ops_append && _ops_append->used()) {
        if (int rc = _ops_append->flush(); rc != 0) {
            LOG_ERROR("[CLOSE] append flush failed, ino={} ret={} ({}) key={}", _ino, rc,
                      std::strerror(-rc), key);
            set_errno(rc);
        }
    }

    UniqueLock wlock(_write_mtx);
    UniqueLock lock(_mtx);
    if (_is_closing.load()) {
        if (is_final) return 0;
        LOG_WARN("duplicate close file handle, ino={} key={}", _ino, key);
        return -EBADF;
    }
    _is_closing = true;

    int result = 0;
    if (!inode) {
        result = -EBADF;
    } else {
        if (_op_type.load() != TovfsFileOpType::MemFile) {
            LOG_INFO(
                "[CLOSE] key={} upload_id={} op_type={} is_dirty={} file_size={} file_offset={} "
                "part_etags={}",
                key, _upload_id, op_type_to_str(_op_type.load()), _is_dirty.load(),
                _file_size.load(), _file_offset.load(), _part_etags.size());
        }
        result = upload_staged(lock, inode, false);
    }
    drop_all_read_cache(lock, false);
    release_buffer();
    return result;
}

int TovfsFileHandle::upload_staged(UniqueLock& lock, const TovfsInodePtr& inode, bool keep_open) {
    const TovfsFileOpType type = _op_type.load();
    if (type == TovfsFileOpType::MemFile) return memory_file_upload(lock, inode, keep_open);
    if (type != TovfsFileOpType::Write) {
        // A reader's close reports a read-ahead failure that no direct read made good.
        const int err = _errno.load();
        return err != 0 || keep_open ? err : _read_errno.load();
    }

    const std::string key = inode->get_key();
    if (keep_open && !_is_dirty.load() && _errno.load() == 0) return 0;
    if (_errno.load() != 0 || !_is_dirty.load() || inode->is_deleted() || inode->is_unlinked()) {
        const int rc = abort(lock, key);
        if (keep_open) _upload_id.clear();
        // A file without a name is not stored; what it failed to store does not matter.
        return inode->is_unlinked() ? 0 : rc;
    }
    const int rc = (_ops_write && _ops_write->is_active()) ? window_upload(lock, inode)
                                                           : stream_upload(lock, inode, key);
    if (keep_open) {
        _upload_id.clear();
        _part_etags.clear();
        if (rc == 0) {
            // The object is complete; writes through a descriptor still open cannot join it.
            _is_dirty = false;
            _flush_uploaded = true;
            _sealed = true;
        }
    }
    return rc;
}

int TovfsFileHandle::stream_upload(UniqueLock& lock, const TovfsInodePtr& inode,
                                   const std::string& key) {
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int64_t file_size = _file_size.load();
    const int64_t buffered = _write_buffer ? static_cast<int64_t>(_write_buffer->eof()) : 0;
    if (file_size < part_size) {
        if (buffered != file_size) {
            // The staged bytes are not the whole file (it was not written from its start).
            abort(lock, key);
            LOG_WARN("unsupported operation, abort written key={} upload_id={}", key, _upload_id);
            return -EINVAL;
        }
        // A started upload is not needed for a file of one PUT; don't leave it in the store.
        if (!_upload_id.empty()) {
            abort(lock, key);
            _upload_id.clear();
        }
        return put_object_with_fixup(inode, _write_buffer ? _write_buffer->data() : nullptr,
                                     file_size);
    }
    if (_write_buffer) {
        if (_file_offset.load() >= file_size || buffered == part_size) {
            const int part = static_cast<int>(file_size / part_size + 1);
            LOG_DEBUG("[CLOSE] submit last part {} buf_size={} file_size={} key={}", part, buffered,
                      file_size, key);
            auto task = std::make_shared<WriteTask>(self(), std::move(_write_buffer), part,
                                                    _file_version.load());
            _write_buffer.reset();
            _task_mgr->add_task(task, false);
            _task_queue.push_back(std::move(task));
        } else {
            abort(lock, key);
            LOG_WARN("unsupported operation, abort written key={} upload_id={}", key, _upload_id);
            return -EINVAL;
        }
    }
    wait_queue(lock);
    if (_errno.load() == 0) {
        const std::vector<sdk::part_t> parts = _part_etags;
        if (complete_upload(inode, parts) != kCompleteFailed) return _errno.load();
    }
    return abort(lock, key);
}

int TovfsFileHandle::window_upload(UniqueLock& lock, const TovfsInodePtr& inode) {
    const std::string key = inode->get_key();
    const int64_t file_size = _file_size.load();
    if (file_size < static_cast<int64_t>(cfg._multipart_size) && _upload_id.empty()) {
        int64_t size = 0;
        BufferPtr data = _ops_write->get_single_part_data(size);
        if ((!data && file_size > 0) || (data && size != file_size)) {
            LOG_ERROR("[CLOSE] staged part does not hold the file key={} file_size={} staged={}",
                      key, file_size, size);
            return -EIO;
        }
        return put_object_with_fixup(inode, data ? data->data() : nullptr, data ? size : 0);
    }
    // The writer queues its last parts on this handle's private queue, under _mtx.
    lock.unlock(_mtx);
    const int rc = _ops_write->flush_final();
    lock.lock(_mtx);
    if (rc != 0 && _errno.load() == 0) set_errno(rc);
    wait_queue(lock);
    if (_errno.load() == 0) {
        const std::vector<sdk::part_t> parts = _part_etags;
        if (complete_upload(inode, parts) != kCompleteFailed) return _errno.load();
    }
    return abort(lock, key);
}

int TovfsFileHandle::memory_file_upload(UniqueLock& lock, const TovfsInodePtr& inode,
                                        bool keep_image) {
    const std::string key = inode->get_key();
    const bool unlinked = inode->is_unlinked();
    if (unlinked || inode->is_deleted() || _errno.load() != 0 || !_is_dirty.load()) {
        // Nothing is stored; a multipart upload left from a streaming run before a truncation
        // to zero must not linger in the store.
        if (!_upload_id.empty()) {
            abort(lock, key);
            _upload_id.clear();
            _upload_key.clear();
        }
        if (unlinked) return 0;  // no name: nothing is stored
        if (inode->is_deleted()) return -EBADF;
        return _errno.load();
    }
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int64_t file_size = _file_size.load();
    int rc = 0;
    if (file_size <= part_size) {
        if (!_upload_id.empty()) {
            abort(lock, key);
            _upload_id.clear();
        }
        rc = put_object_with_fixup(inode, _memory_file.empty() ? nullptr : _memory_file[0]->data(),
                                   file_size);
    } else {
        if (_upload_id.empty()) {
            if (int err = init_upload_id(key, nullptr); err != 0) return err;
        }
        wait_queue(lock);
        const int64_t count = ceil_div(file_size, part_size);
        auto parts = std::make_shared<std::vector<sdk::part_t>>(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            const size_t idx = static_cast<size_t>(i);
            (*parts)[idx].part_number = static_cast<int>(i + 1);
            const int64_t len = std::min(part_size, file_size - i * part_size);
            auto task = std::make_shared<PutTask>(self(), _memory_file[idx], len, parts, idx,
                                                  _counter);
            _task_mgr->add_task(task, false);
            _task_queue.push_back(std::move(task));
        }
        wait_queue(lock);
        if (!keep_image) {
            for (BufferPtr& buf : _memory_file) _write_pool->release(buf, _ino);
            _memory_file.clear();
            _memory_file_inited = false;
        }
        if (_errno.load() == 0) {
            const int c = complete_upload(inode, *parts);
            if (c == kCompleteFailed) {
                rc = abort(lock, key);
            } else {
                rc = _errno.load();
            }
        } else {
            rc = abort(lock, key);
        }
        // Completed or aborted, the upload is finished; a later upload of this image starts anew.
        _upload_id.clear();
        _upload_key.clear();
    }
    if (rc == 0 && keep_image) {
        _is_dirty = false;
        _flush_uploaded = true;
    }
    return rc;
}

}  // namespace zarvo::tov::tovfs2
