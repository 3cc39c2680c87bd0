#include "data/ops_append.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "common/log.h"
#include "config/cfg.h"
#include "data/append_task.h"
#include "data/data_cache.h"
#include "mem/mem_pool.h"

namespace zarvo::tov::tovfs2 {

namespace {

// Attempts of one append; each retry first asks the store where the object ends.
constexpr int kAppendRetryBudget = 5;
constexpr auto kAppendRetryPause = std::chrono::milliseconds(100);
// Reads of the object's tail that tell whether a refused repeat had been applied, and the pause
// before the second of them (doubled before each further one).
constexpr int kTailCheckAttempts = 3;
constexpr auto kTailCheckPause = std::chrono::milliseconds(200);

}  // namespace

OpsAppend::OpsAppend(TovfsFileHandle* host, int64_t initial_committed_size, MemPool* pool)
    : _host(host), _pool(pool), _committed_size(initial_committed_size) {}

OpsAppend::~OpsAppend() { release(); }

void OpsAppend::release_buffer(BufferPtr& buffer) {
    if (_pool) _pool->release(buffer, _host->ino());
    buffer.reset();
}

int64_t OpsAppend::committed_size() const {
    MutexLock lock(_mtx);
    return _committed_size;
}

int64_t OpsAppend::end_offset() const {
    MutexLock lock(_mtx);
    return _committed_size + pending_size();
}

int64_t OpsAppend::write(const char* buf, size_t size) {
    _used = true;
    TovfsInodePtr inode = _host->get_inode();
    if (!inode) {
        LOG_ERROR("can not append write file as inode is null ino={}", _host->ino());
        return -EBADF;
    }
    const std::string key = inode->get_key();
    UniqueLock lock(_mtx);
    if (_host->is_closing()) {
        LOG_WARN("file is closing key={}", key);
        return -EBADF;
    }
    if (int err = _host->get_errno(); err != 0) {
        LOG_WARN("failed to append write file key={} err={}", key, err);
        return err;
    }
    const int64_t buffer_size = cfg._append_buffer_size;
    if (!_pool || buffer_size < 1 || static_cast<int64_t>(size) > _pool->page_size()) {
        // Unbuffered (or a write no buffer can hold): earlier buffered bytes go first.
        if (_write_buf && _write_buf->eof() > 0) swap_and_submit(lock);
        _cv.wait(lock, [&]() REQUIRES(_mtx) { return !in_flight(); });
        if (int err = _host->get_errno(); err != 0) return err;
        // This write is the append in flight: other writers, flushes and truncation wait for it
        // as for a task, and _mtx is free while it talks to the store and the host.
        int64_t offset = _committed_size;
        ++_running_flush_tasks;
        lock.unlock();
        const int rc = do_flush(key, buf, size, offset);
        lock.lock();
        if (rc == 0) _committed_size = offset;
        --_running_flush_tasks;
        _cv.notify_all();
        lock.unlock();
        if (rc != 0) return rc;
        _host->update_append_file_size(offset, pending_size());
        return static_cast<int64_t>(size);
    }

    LOG_DEBUG("[APPEND_WRITE] key={} size={} committed={}", key, size, _committed_size);
    if (!_write_buf || _write_buf->max_size() - _write_buf->eof() < size) {
        if (_write_buf && _write_buf->eof() > 0) {
            swap_and_submit(lock);
            if (int err = _host->get_errno(); err != 0) {
                // The buffered bytes cannot be sent any more; the writer hears it now.
                release_buffer(_write_buf);
                _pending_write = 0;
                return err;
            }
        }
        if (!_write_buf) {
            _write_buf = _pool->acquire_with_retry(_host->ino(), 10, 1000);
            if (!_write_buf) {
                LOG_ERROR("failed to acquire append write buffer key={}", key);
                return -ENOMEM;
            }
            _first_write_time = Clock::now();
        }
    }
    _write_buf->append(buf, size);
    _pending_write = static_cast<int64_t>(_write_buf->eof());
    if (static_cast<int64_t>(_write_buf->eof()) >= buffer_size) swap_and_submit(lock);
    const int64_t committed = _committed_size;
    const int64_t pending = pending_size();
    LOG_DEBUG("[APPEND_WRITE] key={} size={} finish", key, size);
    lock.unlock();
    _host->update_append_file_size(committed, pending);
    return static_cast<int64_t>(size);
}

void OpsAppend::swap_and_submit(UniqueLock& lock) {
    if (!_write_buf || _write_buf->eof() == 0) return;
    _cv.wait(lock, [&]() REQUIRES(_mtx) { return !in_flight() || _host->get_errno() != 0; });
    if (_host->get_errno() != 0) {
        _flush_scheduled = false;
        return;
    }
    TovfsInodePtr inode = _host->get_inode();
    if (!inode) {
        _flush_scheduled = false;
        return;
    }
    _submit_buf = std::move(_write_buf);
    _write_buf.reset();
    if (!_submit_buf) {
        LOG_ERROR("[APPEND_FLUSH_SKIP] ino={} key={} submit buffer is null after swap",
                  _host->ino(), inode->get_key());
        _flush_scheduled = false;
        return;
    }
    _pending_submit = static_cast<int64_t>(_submit_buf->eof());
    _pending_write = 0;
    _flush_scheduled = true;
    ++_running_flush_tasks;
    _host->submit_flush_task(std::make_shared<AppendTask>(_host->self(), this, _submit_buf,
                                                          _committed_size, inode->get_key()));
}

int OpsAppend::do_flush(const std::string& key, const char* data, size_t size, int64_t& offset) {
    if (size == 0) return 0;
    // An unlinked file's appends go to its object only while the object is its own.
    auto dropped = [&](const char* why) {
        LOG_INFO("append of an unlinked file dropped ({}), key={} size={}", why, key, size);
        offset += static_cast<int64_t>(size);
        return 0;
    };
    std::string current = key;
    int budget = kAppendRetryBudget;
    for (;;) {
        // Asked before every attempt: the name may be taken while the retries go on, and the
        // bytes would then extend the other file's object.
        if (auto inode = _host->get_inode(); inode && inode->object_taken()) {
            return dropped("its name was taken");
        }
        int64_t next = 0;
        // An append at 0 creates the object anew: with the file's mode and owner.
        sdk::ObjectMetaData create_meta;
        if (offset <= 0) {
            if (auto inode = _host->get_inode()) inode->upload_meta(create_meta);
        }
        const int rc = _host->tov_ops()->append_object(current, data, size, offset, &next,
                                                       offset <= 0 ? &create_meta : nullptr);
        if (rc == 0) {
            if (offset <= 0) {
                if (auto inode = _host->get_inode()) inode->set_unstored(false);
            }
            offset = next;
            return 0;
        }
        if (rc != -EAGAIN && rc != -ENOENT) {
            LOG_ERROR("failed to append object key={} size={} err={} ({}) non-retryable error",
                      current, size, rc, std::strerror(-rc));
            _host->set_errno(rc);
            return rc;
        }
        --budget;
        LOG_WARN("failed to append object key={} size={} err={} ({}) retry={}", current, size, rc,
                 std::strerror(-rc), budget);
        if (budget <= 0) {
            LOG_ERROR("failed to append object key={} size={} err={} ({}) no more retry", current,
                      size, rc, std::strerror(-rc));
            _host->set_errno(-EIO);
            return -EIO;
        }
        // Someone else changed the object: learn where it ends now.
        sdk::ObjectMetaData meta;
        bool is_dir = false;
        bool is_prefix = false;
        Err err = _host->tov_ops()->head_object(current, &meta, is_dir, is_prefix);
        if (err.ok() && !is_dir && !is_prefix) {
            const int64_t end = static_cast<int64_t>(meta.next_append_offset());
            const TailCheck tail = rc == -EAGAIN && end == offset + static_cast<int64_t>(size)
                                       ? check_tail(current, offset, data, size)
                                       : TailCheck::kOther;
            if (tail == TailCheck::kOurs) {
                // An append whose answer was lost and that was sent again: the store refused
                // the repeat because the first one had been applied (at 0 too, where it made
                // the object). Sending the bytes at the new end would store them twice, and
                // the new end already counts the bytes still pending here.
                LOG_INFO("append was applied before its answer was lost, key={} offset={} size={}",
                         current, offset, size);
                offset = end;
                return 0;
            }
            if (tail == TailCheck::kUnknown) {
                // The bytes may be there or not: appending them again could store them twice,
                // and reporting success could claim bytes the object lacks.
                LOG_ERROR(
                    "append may have been applied before its answer was lost, the object could "
                    "not be read to tell: key={} offset={} size={}",
                    current, offset, size);
                _host->set_errno(-EIO);
                return -EIO;
            }
            _host->check_read_meta(meta);
            offset = end;
            LOG_INFO("retry append object after head, key={} current_offset={}", current, offset);
            std::this_thread::sleep_for(kAppendRetryPause);
            continue;
        }
        if (!err.ok() && err.code != -ENOENT) {
            LOG_WARN("head object failed during append retry, key={} {}", current, err.to_string());
            _host->set_errno(-EIO);
            return -EIO;
        }
        TovfsInodePtr inode = _host->get_inode();
        const std::string now_key = inode ? inode->get_key() : current;
        if (now_key != current) {
            LOG_WARN("append object renamed, switch key: old_key={} new_key={}", current, now_key);
            current = now_key;
            continue;
        }
        if (inode && inode->is_unlinked()) {
            // Starting the object anew would bring back a name that was unlinked.
            return dropped("its object is gone");
        }
        LOG_WARN("append object not exist, key={} retry with offset=0", current);
        offset = 0;
        _host->reset_append_file_size();
        std::this_thread::sleep_for(kAppendRetryPause);
    }
}

OpsAppend::TailCheck OpsAppend::check_tail(const std::string& key, int64_t offset,
                                            const char* data, size_t size) {
    auto pause = kTailCheckPause;
    for (int attempt = 1;; ++attempt) {
        std::string tail;
        const int rc = _host->tov_ops()->get_obj_range(key, tail, static_cast<uint64_t>(offset),
                                                       static_cast<uint64_t>(size));
        if (rc >= 0) {
            return tail.size() == size && std::memcmp(tail.data(), data, size) == 0
                       ? TailCheck::kOurs
                       : TailCheck::kOther;
        }
        if (rc == -ENOENT) return TailCheck::kOther;  // gone since: the next attempt learns it
        LOG_WARN("read of the appended object's tail failed, key={} offset={} size={} err={} ({}) "
                 "attempt={}",
                 key, offset, size, rc, std::strerror(-rc), attempt);
        if (attempt == kTailCheckAttempts) return TailCheck::kUnknown;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

void OpsAppend::on_flush_complete(int64_t committed_offset) {
    int64_t pending;
    {
        MutexLock lock(_mtx);
        _committed_size = committed_offset;
        // The buffer in flight is now part of the committed size: counting it as pending too
        // until the task's clean-up would let a write report a file larger than it is.
        _pending_submit = 0;
        pending = _pending_write.load();
    }
    _host->update_append_file_size(committed_offset, pending);
}

void OpsAppend::on_flush_task_done() {
    // Notified under _mtx: a waiter that sees nothing in flight may destroy this writer (the
    // close of the handle) as soon as it holds _mtx, so nothing may touch it after the unlock.
    MutexLock lock(_mtx);
    release_buffer(_submit_buf);
    _pending_submit = 0;
    _flush_scheduled = false;
    --_running_flush_tasks;
    _cv.notify_all();
}

void OpsAppend::try_expire_buffer(int flush_interval_ms) {
    bool expected = false;
    if (!_flush_scheduled.compare_exchange_strong(expected, true)) return;
    if (!_mtx.try_lock()) {
        _flush_scheduled = false;
        return;
    }
    UniqueLock lock(_mtx, std::adopt_lock);
    if (_write_buf && _write_buf->eof() > 0 && !in_flight() &&
        Clock::now() - _first_write_time >= std::chrono::milliseconds(flush_interval_ms)) {
        LOG_DEBUG("append flush timer: ino={} buf_size={}", _host->ino(), _write_buf->eof());
        swap_and_submit(lock);
    } else {
        _flush_scheduled = false;
    }
}

int OpsAppend::flush() {
    UniqueLock lock(_mtx);
    if (_write_buf && _write_buf->eof() > 0) swap_and_submit(lock);
    _cv.wait(lock, [&]() REQUIRES(_mtx) { return !in_flight(); });
    return _host->get_errno();
}

void OpsAppend::truncate_zero() {
    UniqueLock lock(_mtx);
    release_buffer(_write_buf);
    _pending_write = 0;
    _cv.wait(lock, [&]() REQUIRES(_mtx) { return !in_flight(); });
    _committed_size = 0;
}

void OpsAppend::release() {
    MutexLock lock(_mtx);
    release_buffer(_write_buf);
    release_buffer(_submit_buf);
    _pending_write = 0;
    _pending_submit = 0;
}

}  // namespace zarvo::tov::tovfs2
