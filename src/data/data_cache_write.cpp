// TovfsFileHandle write path: classification of writes, the switch to streaming, classic
// sequential staging in part buffers, and truncation. Memory files are in
// data_cache_memfile.cpp.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/write_task.h"

namespace zarvo::tov::tovfs2 {

namespace {

// The store accepts at most this many parts in one multipart upload.
constexpr int64_t kMaxPartCount = 10000;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// What a write that stopped for want of memory returns to a caller that retries it: the
// bytes it wrote (none here); without a retrying caller, the failure.
int64_t stopped(int64_t rc, const WriteWait* wait) { return wait && wait->waiting() ? 0 : rc; }

}  // namespace

int TovfsFileHandle::check_writable(int64_t offset, size_t size, TovfsInodePtr& inode) {
    inode = get_inode();
    if (!inode) {
        LOG_ERROR("inode is null ino={}", _ino);
        return -EBADF;
    }
    const TovfsFileOpType type = _op_type.load();
    if (_is_closing.load() ||
        (type == TovfsFileOpType::Read && _file_size.load() > cfg._max_mem_file_size.load())) {
        LOG_WARN("file is closing or not writable key={} op_type={}", inode->get_key(),
                 op_type_to_str(type));
        return -EBADF;
    }
    if (int err = _errno.load(); err != 0) {
        LOG_WARN("file has error key={} errno={}", inode->get_key(), err);
        return err;
    }
    const int64_t limit = static_cast<int64_t>(cfg._multipart_size) * kMaxPartCount;
    if (offset + static_cast<int64_t>(size) > limit) {
        LOG_ERROR(
            "file too large key={} offset={} size={} limit={} (multipart_size x {}), raise "
            "tov.sdk.multipart_size for larger files",
            inode->get_key(), offset, size, limit, kMaxPartCount);
        return -EFBIG;
    }
    if (_sealed) {
        // The object was completed when an earlier descriptor was closed; a multipart upload
        // cannot be reopened, so these bytes would never reach the store.
        LOG_ERROR("file was uploaded at an earlier close, refusing further writes key={}",
                  inode->get_key());
        return -EIO;
    }
    return 0;
}

void TovfsFileHandle::update_seq_write(int64_t offset, size_t size) {
    if (_seq_write_bytes < _file_size.load() || _seq_write_bytes != offset) {
        _seq_write_count = -1;
        _seq_write_bytes = -1;
        return;
    }
    ++_seq_write_count;
    _seq_write_bytes = offset + static_cast<int64_t>(size);
}

bool TovfsFileHandle::check_seq_write() const {
    const int64_t threshold =
        cfg._seq_write_size.load() > 0 ? cfg._seq_write_size.load() : cfg._max_mem_file_size.load();
    return _seq_write_bytes >= threshold ||
           _seq_write_count >= std::max<int64_t>(2, cfg._seq_write_count.load());
}

bool TovfsFileHandle::stays_in_memory(int64_t end) const {
    const int64_t max_mem = cfg._max_mem_file_size.load();
    if (max_mem == 0 || end > max_mem) return false;
    // A sequential run leaves memory only once it has a whole part to send: until then a
    // stream would hold as much memory, and the file can still be read, edited and cut.
    return !check_seq_write() || end <= static_cast<int64_t>(cfg._multipart_size);
}

BufferPtr TovfsFileHandle::take_write_memory(UniqueLock& lock, int64_t cap, WriteWait* wait,
                                             int retries, int64_t backoff_ms) {
    const bool page = cap >= static_cast<int64_t>(cfg._multipart_size);
    if (wait) {
        // Only what can be had at once, and not what writes waiting before this one need.
        BufferPtr buffer;
        if (!must_yield_memory(wait->rank)) {
            buffer = page ? _write_pool->acquire_with_retry(_ino, 0, 0)
                          : _write_pool->acquire_sized_with_retry(_ino, cap, 0, 0);
        }
        if (!buffer) wait->reason = WriteWait::Reason::kMemory;
        return buffer;
    }
    lock.unlock(_mtx);
    BufferPtr buffer = page ? _write_pool->acquire_with_retry(_ino, retries, backoff_ms)
                            : _write_pool->acquire_sized_with_retry(_ino, cap, retries, backoff_ms);
    lock.lock(_mtx);
    return buffer;
}

int64_t TovfsFileHandle::write(const char* buf, size_t size, off_t offset, WriteWait* wait) {
    // The windowed writer takes over only when one is attached; without it every write uses
    // the classic path.
    if (cfg._write_ahead_window.load() < 1 || !_ops_write ||
        (_op_type.load() == TovfsFileOpType::Write && !_ops_write->is_active())) {
        return write_legacy(buf, size, offset, wait);
    }
    MutexLock wlock(_write_mtx);
    UniqueLock lock(_mtx);
    TovfsInodePtr inode;
    if (int rc = check_writable(offset, size, inode); rc != 0) return rc;
    const int64_t seq_count = _seq_write_count;
    const int64_t seq_bytes = _seq_write_bytes;
    update_seq_write(offset, size);
    // A write that does not go through leaves the file as it was.
    auto refuse = [&](int64_t rc) REQUIRES(_mtx) {
        _seq_write_count = seq_count;
        _seq_write_bytes = seq_bytes;
        return rc;
    };
    const TovfsFileOpType type = _op_type.load();
    if (type == TovfsFileOpType::MemFile || type == TovfsFileOpType::Invalid) {
        if (stays_in_memory(offset + static_cast<int64_t>(size))) {
            _op_type = TovfsFileOpType::MemFile;
            const int64_t n = memory_file_write(lock, buf, size, offset, wait);
            if (n >= 0) return n;
            _op_type = type;
            return refuse(stopped(n, wait));
        }
        if (offset != 0 && _file_size.load() > 0 && !_memory_file_inited) {
            LOG_ERROR("not support overwrite key={} offset={} size={}", inode->get_key(), offset,
                      size);
            return refuse(-EINVAL);
        }
        if (int rc = widen_memory_file(lock, wait); rc != 0) return refuse(stopped(rc, wait));
        _op_type = TovfsFileOpType::Write;
        _ops_write->import_memory_file(_memory_file, _file_size.load());
    }
    drop_all_read_cache(lock, true);
    _is_dirty = true;
    _written = true;
    lock.unlock();
    const int64_t n = _ops_write->write(buf, size, offset, wait);
    if (n > 0) {
        lock.lock();
        _file_size = _ops_write->logical_file_size();
        note_write_progress();
    }
    return n;
}

int64_t TovfsFileHandle::write_legacy(const char* buf, size_t size, off_t offset,
                                      WriteWait* wait) {
    MutexLock wlock(_write_mtx);
    UniqueLock lock(_mtx);
    TovfsInodePtr inode;
    if (int rc = check_writable(offset, size, inode); rc != 0) return rc;
    const std::string key = inode->get_key();
    LOG_DEBUG("[WRITE] key={} offset={} size={} file_size={} ", key, offset, size,
              _file_size.load());
    drop_all_read_cache(lock, true);
    const int64_t version = _file_version.load();
    const int64_t seq_count = _seq_write_count;
    const int64_t seq_bytes = _seq_write_bytes;
    const TovfsFileOpType type = _op_type.load();
    update_seq_write(offset, size);
    const int64_t end = offset + static_cast<int64_t>(size);

    // A write refused here, or one that found no memory, leaves the file as it was: the next
    // write is judged afresh.
    auto refuse = [&](int64_t err) REQUIRES(_mtx) {
        _seq_write_count = seq_count;
        _seq_write_bytes = seq_bytes;
        return err;
    };
    // The file stays a memory file however the write ends: without memory it fails (or waits)
    // rather than become a stream that could no longer be edited.
    auto memory_write = [&]() REQUIRES(_mtx) -> int64_t {
        _op_type = TovfsFileOpType::MemFile;
        const int64_t n = memory_file_write(lock, buf, size, offset, wait);
        if (n >= 0) return n;
        _op_type = type;
        return refuse(stopped(n, wait));
    };
    // The image becomes the head of a stream; its last part is filled up to a whole part. A
    // switch that fails for want of a continuous end has no background error to report: the
    // write cannot be represented, which the caller must hear rather than "0 bytes written".
    auto switch_to_stream = [&]() REQUIRES(_mtx) -> int64_t {
        if (offset == _file_size.load()) {
            if (int rc = widen_memory_file(lock, wait); rc != 0) return stopped(rc, wait);
        }
        if (memory_file_switch_seq_write(offset, key)) return 0;
        const int err = _errno.load();
        return err != 0 ? err : -EINVAL;
    };

    if (type == TovfsFileOpType::MemFile) {
        if (stays_in_memory(end)) return memory_write();
        if (int64_t rc = switch_to_stream(); rc != 0 || (wait && wait->waiting())) {
            return refuse(rc);
        }
    } else if (type == TovfsFileOpType::Invalid || _file_offset.load() == -1) {
        if (type == TovfsFileOpType::Invalid && stays_in_memory(end)) return memory_write();
        if (offset == 0) {
            if (_file_size.load() != 0) {
                LOG_WARN("not support overwrite key={} offset={} size={} file_size={}", key,
                         offset, size, _file_size.load());
                return refuse(-EINVAL);
            }
        } else {
            LOG_WARN("only support write from head key={} offset={} size={}", key, offset, size);
            return refuse(-EINVAL);
        }
        _op_type = TovfsFileOpType::Write;
        _file_offset = offset;
    } else if (offset != _file_offset.load()) {
        LOG_WARN("only support write from head key={} offset={} file_offset={}", key, offset,
                 _file_offset.load());
        return refuse(-EINVAL);
    }
    const int64_t n = stream_write(lock, buf, size, offset, version, key, wait);
    if (n >= 0 && n < static_cast<int64_t>(size) && _seq_write_bytes == end) {
        // Stopped part way: the run goes on from where the bytes end.
        _seq_write_bytes = offset + n;
    }
    return n;
}

BufferPtr TovfsFileHandle::acquire_write_buffer(UniqueLock& lock, WriteWait* wait) {
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    // A caller that must not block leaves the parts to the workers, unless there are none.
    const bool run_own = !wait || _task_mgr->worker_count() == 0;
    BufferPtr buffer;
    while (run_own && !_task_queue.empty()) {
        buffer = _write_pool->acquire_with_retry(_ino, 0, 0);
        if (buffer) return buffer;
        // Upload one of our own parts here rather than sleep: this stream makes progress even
        // when every worker is busy.
        TaskPtr task = _task_queue.front();
        _task_queue.pop_front();
        lock.unlock(_mtx);
        task->process();
        lock.lock(_mtx);
    }
    return take_write_memory(lock, part_size, wait, 10, 1000);
}

int64_t TovfsFileHandle::stream_write(UniqueLock& lock, const char* buf, size_t size,
                                      int64_t offset, int64_t version, const std::string& key,
                                      WriteWait* wait) {
    // Tasks a worker has taken need no help from this thread any more.
    while (!_task_queue.empty() && _task_queue.front()->status() != TASK_STATUS_INIT) {
        _task_queue.pop_front();
    }
    _is_dirty = true;
    _written = true;
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    size_t done = 0;
    while (done < size) {
        if (!_write_buffer) {
            BufferPtr buffer = acquire_write_buffer(lock, wait);
            if (!buffer && wait && wait->waiting()) {
                // The rest waits for a buffer; what was written stays.
                const int64_t pos = offset + static_cast<int64_t>(done);
                _file_size = std::max(_file_size.load(), pos);
                if (done > 0) note_write_progress();
                return static_cast<int64_t>(done);
            }
            if (!buffer) {
                LOG_ERROR("failed to acquire buffer key={} offset={} size={}", key, offset, size);
                return -ENOMEM;
            }
            if (_write_buffer) {
                // Another writer staged a buffer while the lock was released.
                _write_pool->release(buffer, _ino);
            } else {
                _write_buffer = std::move(buffer);
            }
        }
        if (_file_version.load() != version) {
            // A truncation happened while the lock was released: the data belong to content
            // that no longer exists.
            LOG_ERROR("file version changed key={} offset={} file_version={}", key, offset,
                      _file_version.load());
            if (_op_type.load() == TovfsFileOpType::MemFile) {
                _write_pool->release(_write_buffer, _ino);
            }
            return static_cast<int64_t>(size);
        }
        const int64_t pos = offset + static_cast<int64_t>(done);
        if (_file_offset.load() != pos) {
            LOG_ERROR("offset not match key={} offset={} file_offset={}", key, pos,
                      _file_offset.load());
            return -EINVAL;
        }
        const size_t piece =
            std::min<size_t>(size - done, static_cast<size_t>(part_size - pos % part_size));
        _write_buffer->append(buf + done, piece);
        done += piece;
        _file_offset = pos + static_cast<int64_t>(piece);
        if (_file_offset.load() % part_size == 0) {
            if (_upload_id.empty()) {
                if (int rc = init_upload_id(key, nullptr); rc != 0) return rc;
            }
            const int part = static_cast<int>(_file_offset.load() / part_size);
            LOG_DEBUG("[WRITE] submit part {} buf_size={} file_offset={} key={}", part,
                      _write_buffer->eof(), _file_offset.load(), key);
            auto task = std::make_shared<WriteTask>(self(), std::move(_write_buffer), part, version);
            _write_buffer.reset();
            _task_mgr->add_task(task, false);
            _task_queue.push_back(std::move(task));
        }
    }
    LOG_DEBUG("[WRITE] key={} offset={} size={} finish", key, offset, size);
    const int64_t end = offset + static_cast<int64_t>(size);
    _file_offset = end;
    _file_size = std::max(_file_size.load(), end);
    note_write_progress();
    return static_cast<int64_t>(size);
}

void TovfsFileHandle::drop_staging() {
    while (!_task_queue.empty()) {
        _task_queue.front()->cancel();
        _task_queue.pop_front();
    }
    for (BufferPtr& buf : _memory_file) _write_pool->release(buf, _ino);
    _memory_file.clear();
    _write_pool->release(_write_buffer, _ino);
}

int TovfsFileHandle::truncate_zero() {
    MutexLock wlock(_write_mtx);
    UniqueLock lock(_mtx);
    if (_is_closing.load()) return kClosedMeanwhile;
    const TovfsFileOpType type = _op_type.load();
    if (type == TovfsFileOpType::Read) {
        LOG_WARN("invalid op type: {} ino={}", op_type_to_str(type), _ino);
        return -EINVAL;
    }
    auto inode = get_inode();
    LOG_INFO("truncate zero: ino={} key={}", _ino, inode ? inode->get_key() : "unknown");
    // Running tasks finish, but the version check drops their results.
    ++_file_version;
    drop_staging();
    // The windowed writer starts over with the file; its submitted parts are dropped by the
    // version check.
    if (_ops_write) _ops_write->release();
    _file_size = 0;
    _file_offset = 0;
    _is_dirty = true;
    _sealed = false;
    _op_type = TovfsFileOpType::MemFile;
    _memory_file_inited = true;
    _seq_write_count = 0;
    _seq_write_bytes = 0;
    _part_etags.clear();
    drop_all_read_cache(lock, false);
    return 0;
}

int TovfsFileHandle::append_flush() {
    return _ops_append && _ops_append->used() ? _ops_append->flush() : 0;
}

int TovfsFileHandle::append_truncate_zero() {
    if (_ops_append) _ops_append->truncate_zero();
    UniqueLock lock(_mtx);
    auto inode = get_inode();
    LOG_INFO("append truncate zero: ino={} key={}", _ino, inode ? inode->get_key() : "unknown");
    _file_size = 0;
    _file_offset = 0;
    drop_all_read_cache(lock, false);
    return 0;
}

int TovfsFileHandle::truncate_to(int64_t size) {
    if (size == 0) {
        // An explicit size change counts as a write: the close that follows stores it.
        const int rc = truncate_zero();
        MutexLock lock(_mtx);
        if (rc == 0) _written = true;
        return rc;
    }
    MutexLock wlock(_write_mtx);
    UniqueLock lock(_mtx);
    if (_is_closing.load()) return kClosedMeanwhile;
    const TovfsFileOpType type = _op_type.load();
    const int64_t max_mem = cfg._max_mem_file_size.load();
    if ((type != TovfsFileOpType::MemFile && type != TovfsFileOpType::Invalid) || max_mem == 0 ||
        size > max_mem || _file_size.load() > max_mem || _is_closing.load()) {
        LOG_WARN("truncate to {} not supported ino={} op_type={} file_size={}", size, _ino,
                 op_type_to_str(type), _file_size.load());
        return -EOPNOTSUPP;
    }
    if (int err = _errno.load(); err != 0) return err;
    _op_type = TovfsFileOpType::MemFile;
    if (int rc = init_memory_file(lock); rc < 0) return rc;
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int64_t old_size = _file_size.load();
    if (size < old_size) {
        const size_t keep = static_cast<size_t>(ceil_div(size, part_size));
        for (size_t i = keep; i < _memory_file.size(); ++i) {
            _write_pool->release(_memory_file[i], _ino);
        }
        // The cut tail stays in the last part: growing the file again zeroes the gap.
        _memory_file.resize(keep);
        _file_size = size;
    } else if (size > old_size) {
        // Growing is a write of nothing at the new end: the gap reads as zeros.
        const int64_t n = memory_file_write(lock, nullptr, 0, size);
        if (n < 0) return static_cast<int>(n);
    }
    _file_size = size;
    _file_offset = std::min(_file_offset.load(), size);
    _is_dirty = true;
    _written = true;
    // Any sequential run is broken: the file is now edited in place.
    _seq_write_count = -1;
    _seq_write_bytes = -1;
    drop_all_read_cache(lock, false);
    return 0;
}

}  // namespace zarvo::tov::tovfs2
