// TovfsFileHandle write path: classification of writes, memory files, the switch to streaming,
// classic sequential staging in part buffers, and truncation.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/read_task.h"
#include "data/write_task.h"

namespace zarvo::tov::tovfs2 {

namespace {

// The store accepts at most this many parts in one multipart upload.
constexpr int64_t kMaxPartCount = 10000;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Memory for a file held in memory is waited for this long at most (0, 0.2, ... 1 s, about
// 3 s in all), so that a writer that cannot have any gives up with ENOMEM rather than hold a
// request thread that other files need.
constexpr int kMemoryFileRetries = 5;
constexpr int64_t kMemoryFileBackoffMs = 200;
// The smallest piece a memory file's last part is held in.
constexpr int64_t kMemoryFileMinChunk = 4096;

// The capacity a memory file's part gets when it must hold `need` bytes.
int64_t memory_part_capacity(int64_t need, int64_t part_size) {
    int64_t cap = kMemoryFileMinChunk;
    while (cap < need && cap < part_size) cap *= 2;
    return std::min(cap, part_size);
}

// Zeroes the bytes [from, to) of a memory file held in parts of `part_size`.
void zero_range(std::vector<BufferPtr>& parts, int64_t part_size, int64_t from, int64_t to) {
    for (int64_t pos = from; pos < to;) {
        const int64_t within = pos % part_size;
        const int64_t n = std::min(part_size - within, to - pos);
        std::memset(parts[static_cast<size_t>(pos / part_size)]->data() + within, 0,
                    static_cast<size_t>(n));
        pos += n;
    }
}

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

int64_t TovfsFileHandle::write(const char* buf, size_t size, off_t offset) {
    // The windowed writer takes over only when one is attached; without it every write uses
    // the classic path.
    if (cfg._write_ahead_window.load() < 1 || !_ops_write ||
        (_op_type.load() == TovfsFileOpType::Write && !_ops_write->is_active())) {
        return write_legacy(buf, size, offset);
    }
    MutexLock wlock(_write_mtx);
    UniqueLock lock(_mtx);
    TovfsInodePtr inode;
    if (int rc = check_writable(offset, size, inode); rc != 0) return rc;
    update_seq_write(offset, size);
    const TovfsFileOpType type = _op_type.load();
    if (type == TovfsFileOpType::MemFile || type == TovfsFileOpType::Invalid) {
        const int64_t max_mem = cfg._max_mem_file_size.load();
        if (max_mem != 0 && max_mem >= offset + static_cast<int64_t>(size) && !check_seq_write()) {
            _op_type = TovfsFileOpType::MemFile;
            const int64_t n = memory_file_write(lock, buf, size, offset);
            if (n != -ENOMEM || !_memory_file_inited) return n;
        }
        if (offset != 0 && _file_size.load() > 0 && !_memory_file_inited) {
            LOG_ERROR("not support overwrite key={} offset={} size={}", inode->get_key(), offset,
                      size);
            return -EINVAL;
        }
        if (int rc = widen_memory_file(lock); rc != 0) return rc;
        _op_type = TovfsFileOpType::Write;
        _ops_write->import_memory_file(_memory_file, _file_size.load());
    }
    drop_all_read_cache(lock, true);
    _is_dirty = true;
    _written = true;
    lock.unlock();
    const int64_t n = _ops_write->write(buf, size, offset);
    if (n > 0) {
        lock.lock();
        _file_size = _ops_write->logical_file_size();
    }
    return n;
}

int64_t TovfsFileHandle::write_legacy(const char* buf, size_t size, off_t offset) {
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
    update_seq_write(offset, size);

    const int64_t end = offset + static_cast<int64_t>(size);
    const int64_t max_mem = cfg._max_mem_file_size.load();
    const bool fits_in_memory = max_mem != 0 && end <= max_mem;

    // A memory write; on ENOMEM with the image loaded, the image becomes the head of a stream.
    // Returns true with `result` set when the write is finished.
    auto try_memory = [&](int64_t& result) REQUIRES(_mtx) {
        result = memory_file_write(lock, buf, size, offset);
        if (result != -ENOMEM || !_memory_file_inited) return true;
        return false;
    };
    // A switch that fails for want of a continuous end has no background error to report: the
    // write cannot be represented, which the caller must hear rather than "0 bytes written".
    auto switch_failed = [&] {
        const int err = _errno.load();
        return static_cast<int64_t>(err != 0 ? err : -EINVAL);
    };

    // The image becomes the head of a stream; its last part is filled up to a whole part.
    auto switch_to_stream = [&]() REQUIRES(_mtx) -> int64_t {
        if (offset == _file_size.load()) {
            if (int rc = widen_memory_file(lock); rc != 0) return rc;
        }
        return memory_file_switch_seq_write(offset, key) ? 0 : switch_failed();
    };
    // A write refused here leaves the file as it was: the next write is judged afresh.
    auto refuse = [&](int64_t err) REQUIRES(_mtx) {
        _seq_write_count = seq_count;
        _seq_write_bytes = seq_bytes;
        return err;
    };

    if (_op_type.load() == TovfsFileOpType::MemFile) {
        if (!check_seq_write() && fits_in_memory) {
            int64_t result;
            if (try_memory(result)) return result;
        }
        if (int64_t rc = switch_to_stream(); rc != 0) return refuse(rc);
    } else if (_op_type.load() == TovfsFileOpType::Invalid || _file_offset.load() == -1) {
        if (_op_type.load() == TovfsFileOpType::Invalid && fits_in_memory && !check_seq_write()) {
            _op_type = TovfsFileOpType::MemFile;
            int64_t result;
            if (try_memory(result)) return result;
            if (int64_t rc = switch_to_stream(); rc != 0) return refuse(rc);
        } else {
            if (offset == 0) {
                if (_file_size.load() != 0) {
                    LOG_WARN("not support overwrite key={} offset={} size={} file_size={}", key,
                             offset, size, _file_size.load());
                    return refuse(-EINVAL);
                }
            } else {
                LOG_WARN("only support write from head key={} offset={} size={}", key, offset,
                         size);
                return refuse(-EINVAL);
            }
            _op_type = TovfsFileOpType::Write;
            _file_offset = offset;
        }
    } else if (offset != _file_offset.load()) {
        LOG_WARN("only support write from head key={} offset={} file_offset={}", key, offset,
                 _file_offset.load());
        return refuse(-EINVAL);
    }
    return stream_write(lock, buf, size, offset, version, key);
}

BufferPtr TovfsFileHandle::acquire_write_buffer(UniqueLock& lock) {
    BufferPtr buffer;
    while (!_task_queue.empty()) {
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
    lock.unlock(_mtx);
    buffer = _write_pool->acquire_with_retry(_ino, 10, 1000);
    lock.lock(_mtx);
    return buffer;
}

int64_t TovfsFileHandle::stream_write(UniqueLock& lock, const char* buf, size_t size,
                                      int64_t offset, int64_t version, const std::string& key) {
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
            BufferPtr buffer = acquire_write_buffer(lock);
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
    return static_cast<int64_t>(size);
}

int TovfsFileHandle::reserve_memory_file(UniqueLock& lock, int64_t end) {
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int64_t count = ceil_div(end, part_size);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t need = std::min(part_size, end - i * part_size);
        const size_t idx = static_cast<size_t>(i);
        if (idx < _memory_file.size() &&
            static_cast<int64_t>(_memory_file[idx]->max_size()) >= need) {
            continue;
        }
        const int64_t cap = memory_part_capacity(need, part_size);
        lock.unlock(_mtx);
        BufferPtr buffer =
            cap == part_size
                ? _write_pool->acquire_with_retry(_ino, kMemoryFileRetries, kMemoryFileBackoffMs)
                : _write_pool->acquire_sized_with_retry(_ino, cap, kMemoryFileRetries,
                                                        kMemoryFileBackoffMs);
        lock.lock(_mtx);
        if (!buffer) {
            LOG_ERROR("failed to acquire memory for a memory file ino={} part={} size={}", _ino,
                      i + 1, cap);
            return -ENOMEM;
        }
        if (idx < _memory_file.size()) {
            // The part grows: its valid bytes move to the larger buffer.
            BufferPtr& old = _memory_file[idx];
            const int64_t valid = std::clamp<int64_t>(_file_size.load() - i * part_size, 0,
                                                      static_cast<int64_t>(old->max_size()));
            std::memcpy(buffer->data(), old->data(), static_cast<size_t>(valid));
            _write_pool->release(old, _ino);
            old = std::move(buffer);
        } else {
            _memory_file.push_back(std::move(buffer));
        }
    }
    return 0;
}

int TovfsFileHandle::widen_memory_file(UniqueLock& lock) {
    if (_memory_file.empty()) return 0;
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int64_t end = static_cast<int64_t>(_memory_file.size() - 1) * part_size + part_size;
    return reserve_memory_file(lock, end);
}

int TovfsFileHandle::init_memory_file(UniqueLock& lock) {
    if (_memory_file_inited) return 0;
    if (_file_size.load() == 0) {
        _memory_file_inited = true;
        return 0;
    }
    lock.unlock(_mtx);
    auto inode = get_inode();
    lock.lock(_mtx);
    if (!inode) return -EBADF;
    if (_memory_file_inited) return 0;

    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int64_t file_size = _file_size.load();
    const size_t loaded = _memory_file.size();
    if (int rc = reserve_memory_file(lock, file_size); rc != 0) {
        LOG_ERROR("failed to acquire buffer for whole file {}", inode->get_key());
        return rc;
    }
    std::vector<std::shared_ptr<GetTask>> loads;
    for (size_t i = loaded; i < _memory_file.size(); ++i) {
        const int64_t pos = static_cast<int64_t>(i) * part_size;
        const int64_t len = std::min(part_size, file_size - pos);
        auto task = std::make_shared<GetTask>(self(), _memory_file[i], pos, len, _counter);
        loads.push_back(task);
        _task_mgr->add_task(task, false);
        _task_queue.push_back(std::move(task));
    }
    wait_queue(lock);
    for (const auto& task : loads) {
        const int err = task->result();
        if (err == 0) continue;
        // The image is not the file: reads would serve, and a close would store, bytes that
        // were never loaded. It goes, and the next write loads it again.
        LOG_ERROR("load of the memory file failed key={} err={}", inode->get_key(), err);
        for (size_t i = loaded; i < _memory_file.size(); ++i) {
            _write_pool->release(_memory_file[i], _ino);
        }
        _memory_file.resize(loaded);
        return err;
    }
    _memory_file_inited = true;
    return _errno.load();
}

int64_t TovfsFileHandle::memory_file_write(UniqueLock& lock, const char* buf, size_t size,
                                           int64_t offset) {
    if (int rc = init_memory_file(lock); rc < 0) return rc;
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int64_t end = offset + static_cast<int64_t>(size);
    if (int rc = reserve_memory_file(lock, std::max(end, _file_size.load())); rc != 0) {
        LOG_ERROR("failed to acquire buffer offset={} count={} key={}", offset, _memory_file.size(),
                  get_inode() ? get_inode()->get_key() : "unknown");
        return rc;
    }
    _is_dirty = true;
    _written = true;
    // Bytes past the end of the file hold whatever the pool's buffers held before (or what a
    // shrinking truncation cut off); only the gap a write leaves is zeroed, never whole parts,
    // which would cost a part-sized memset for every small file.
    if (const int64_t file_size = _file_size.load(); offset > file_size) {
        zero_range(_memory_file, part_size, file_size, offset);
    }
    size_t done = 0;
    while (done < size) {
        const int64_t pos = offset + static_cast<int64_t>(done);
        const size_t idx = static_cast<size_t>(pos / part_size);
        const int64_t within = pos % part_size;
        const size_t piece = std::min<size_t>(size - done, static_cast<size_t>(part_size - within));
        std::memcpy(_memory_file[idx]->data() + within, buf + done, piece);
        done += piece;
    }
    _file_offset = end;
    _file_size = std::max(_file_size.load(), end);
    return static_cast<int64_t>(size);
}

bool TovfsFileHandle::memory_file_switch_seq_write(int64_t offset, const std::string& key) {
    if (!get_inode()) {
        LOG_WARN("inode not found, ino={}", _ino);
        set_errno(-EBADF);
        return false;
    }
    const int64_t file_size = _file_size.load();
    if (offset != file_size) {
        LOG_WARN(
            "try to switch seq write to multipart write but offset({}) is not equal to file "
            "size({}), key={}",
            offset, file_size, key);
        return false;
    }
    LOG_INFO("try to switch memory file to seq write key={}", key);
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int64_t full_parts = file_size / part_size;
    // The upload starts when the first part is ready; a file that stays below one part is
    // stored with a single PUT and needs none.
    if (full_parts > 0 && _upload_id.empty()) {
        if (init_upload_id(key, nullptr) != 0) return false;
    }
    _file_offset = offset;
    _op_type = TovfsFileOpType::Write;
    for (int64_t i = 0; i < full_parts; ++i) {
        BufferPtr& buffer = _memory_file[static_cast<size_t>(i)];
        buffer->force_eof(static_cast<size_t>(part_size));
        auto task = std::make_shared<WriteTask>(self(), std::move(buffer), static_cast<int>(i + 1),
                                                _file_version.load());
        _task_mgr->add_task(task, false);
        _task_queue.push_back(std::move(task));
    }
    size_t used = static_cast<size_t>(full_parts);
    if (file_size % part_size != 0) {
        _write_buffer = std::move(_memory_file[used]);
        _write_buffer->force_eof(static_cast<size_t>(file_size % part_size));
        ++used;
    }
    for (size_t i = used; i < _memory_file.size(); ++i) _write_pool->release(_memory_file[i], _ino);
    _memory_file.clear();
    _memory_file_inited = false;
    LOG_INFO("switched to seq write from memory file key={}", key);
    return true;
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
