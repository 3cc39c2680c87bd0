// TovfsFileHandle flush, close and upload: one PUT below the part size, a completed multipart
// upload otherwise, abort on failure, and the follow-up when the file was renamed meanwhile
// (move the object, recognise it as carried by a directory rename, or report it as stale).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/log.h"
#include "common/metrics.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/write_task.h"
#include "kucsdk/util/crypto.h"
#include "kucsdk/util/string_util.h"

namespace zarvo::tov::tovfs2 {

namespace {

constexpr int kCompleteFailed = -1;
constexpr int kCompleteFixupFailed = 1;
constexpr int kRenameFixupRetries = 3;
constexpr int kRenameFixupBackoffUs = 20000;
// How much older than our upload an object found at the renamed key may be and still be ours.
constexpr time_t kCarryMtimeSkewSec = 300;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Whether `etag` is what a store gives an object completed from `parts`: the MD5 of the parts'
// tags (taken as text, or as the digests they stand for), a dash and the part count.
bool is_multipart_etag_of(const std::string& etag, const std::vector<sdk::part_t>& parts) {
    const std::string suffix = "-" + std::to_string(parts.size());
    if (etag.size() <= suffix.size() ||
        etag.compare(etag.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string digest = etag.substr(0, etag.size() - suffix.size());
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string as_text;
    std::string as_bytes;
    bool all_hex = true;
    for (const sdk::part_t& p : parts) {
        as_text += p.etag;
        all_hex = all_hex && p.etag.size() % 2 == 0;
        for (size_t i = 0; all_hex && i + 1 < p.etag.size(); i += 2) {
            const int hi = nibble(p.etag[i]);
            const int lo = nibble(p.etag[i + 1]);
            all_hex = hi >= 0 && lo >= 0;
            as_bytes.push_back(static_cast<char>(hi * 16 + lo));
        }
    }
    return digest == sdk::StringUtil::hex(sdk::md5_digest(as_text)) ||
           (all_hex && digest == sdk::StringUtil::hex(sdk::md5_digest(as_bytes)));
}

// Move failures that another attempt cannot mend.
bool is_final_rename_error(int rc) {
    switch (rc) {
        case -EINVAL:
        case -EISDIR:
        case -ENOTDIR:
        case -EACCES:
        case -ENOENT:
        case -EPERM:
            return true;
        default:
            return false;
    }
}

}  // namespace

int64_t TovfsFileHandle::live_size() const {
    const TovfsFileOpType type = _op_type.load();
    if (type != TovfsFileOpType::Write && type != TovfsFileOpType::MemFile) return -1;
    return std::max(_file_size.load(), _file_offset.load());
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

int TovfsFileHandle::complete_upload(const TovfsInodePtr& inode,
                                     const std::vector<sdk::part_t>& parts) {
    LOG_INFO("[COMPLETE] key={} upload_id={} part_count={}", _upload_key, _upload_id, parts.size());
    // Every part of the file must have reached the store; completing with one missing would
    // store a shorter object and call it success.
    const int64_t expect = ceil_div(_file_size.load(), static_cast<int64_t>(cfg._multipart_size));
    bool whole = static_cast<int64_t>(parts.size()) == expect;
    for (size_t i = 0; whole && i < parts.size(); ++i) {
        whole = parts[i].part_number == static_cast<int>(i + 1) && !parts[i].etag.empty();
    }
    if (!whole) {
        LOG_ERROR("[COMPLETE] parts missing key={} upload_id={} have={} expect={}", _upload_key,
                  _upload_id, parts.size(), expect);
        set_errno(-EIO);
        return kCompleteFailed;
    }
    std::vector<std::pair<int, std::string>> list;
    list.reserve(parts.size());
    for (const sdk::part_t& p : parts) list.emplace_back(p.part_number, p.etag);
    // Renamed after its upload began, the file completes at its old key and moves on from
    // there: a file stored under the old name meanwhile steps aside for that moment.
    AsideObject aside;
    if (inode->get_key() != _upload_key) aside = move_aside(_upload_key);
    if (int rc = _tov_ops->client()->complete_multipart_upload(_upload_key, _upload_id, list);
        rc != 0 && !(rc == -ENOENT && completed_before_lost_answer(parts))) {
        set_errno(rc);
        return kCompleteFailed;
    }
    LOG_DEBUG("complete multipart upload success: key={}", _upload_key);
    _upload_size = _file_size.load();
    _upload_started_at = ::time(nullptr);
    const int before = _errno.load();
    _inode_cache->child_stored(_upload_key);
    _inode_cache->file_stored(*inode);
    fixup_renamed_key(inode);
    return (_errno.load() != before || _errno.load() != 0) ? kCompleteFixupFailed : 0;
}

TovfsFileHandle::AsideObject TovfsFileHandle::move_aside(const std::string& key) {
    sdk::ObjectMetaData meta;
    bool is_dir = false;
    bool is_prefix = false;
    Err err = _tov_ops->head_object(key, &meta, is_dir, is_prefix);
    if (!err.ok() || is_dir || is_prefix) return {};
    AsideObject aside;
    aside.tov_ops = _tov_ops;
    aside.key = key;
    aside.aside = fmt::format("{}.tovfs-aside-{}", key, _ino);
    if (int rc = _tov_ops->rename(key, aside.aside); rc != 0) {
        LOG_ERROR("[COMPLETE] cannot move aside the object at the old key: key={} err={}", key,
                  rc);
        return {};
    }
    LOG_WARN("[COMPLETE] moved aside the object stored at the old key meanwhile: key={} to={}",
             key, aside.aside);
    return aside;
}

TovfsFileHandle::AsideObject::~AsideObject() {
    if (aside.empty()) return;
    if (int rc = tov_ops->rename(aside, key); rc != 0) {
        LOG_ERROR("[COMPLETE] cannot move back the object set aside: key={} from={} err={}", key,
                  aside, rc);
    }
}

bool TovfsFileHandle::completed_before_lost_answer(const std::vector<sdk::part_t>& parts) {
    // The completion was sent again after its answer was lost, and the upload is gone because
    // the first one completed it: the object is there, of our size and made of our parts.
    ObjectMetaData meta;
    bool is_dir = false;
    bool is_prefix = false;
    Err err = _tov_ops->head_object(_upload_key, &meta, is_dir, is_prefix);
    if (!err.ok() || is_dir || is_prefix || meta.content_length() != _file_size.load() ||
        !is_multipart_etag_of(meta.etag(), parts)) {
        return false;
    }
    LOG_WARN("[COMPLETE] completed before its answer was lost: key={} upload_id={} etag={}",
             _upload_key, _upload_id, meta.etag());
    g_metrics.uploads_in_progress.add(-1);  // the upload ended, although not with our answer
    return true;
}

int TovfsFileHandle::put_object_with_fixup(const TovfsInodePtr& inode, const char* data,
                                           int64_t size) {
    _upload_key = inode->get_key();
    _upload_size = size;
    _upload_started_at = ::time(nullptr);
    sdk::ObjectMetaData meta;
    inode->upload_meta(meta);
    if (int rc = _tov_ops->put_object(_upload_key, data, static_cast<uint64_t>(size), &meta);
        rc != 0) {
        return rc;
    }
    _inode_cache->child_stored(_upload_key);
    _inode_cache->file_stored(*inode);
    fixup_renamed_key(inode);
    return _errno.load();
}

void TovfsFileHandle::fixup_renamed_key(const TovfsInodePtr& inode) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_rename_settle_max_ms.load());
    std::string key = inode->get_key();
    if (key == _upload_key) {
        InodeCache::RenameSettleOutcome outcome;
        const bool settled = _inode_cache->wait_rename_settle(key, deadline, &outcome);
        key = inode->get_key();
        if (key == _upload_key) {
            if (outcome.covered) {
                sdk::ObjectMetaData meta;
                bool is_dir = false;
                bool is_prefix = false;
                Err err = _tov_ops->head_object(_upload_key, &meta, is_dir, is_prefix);
                bool carried = false;
                if (err.code == -ENOENT) {
                    carried = true;
                } else if (!err.ok()) {
                    LOG_WARN("[CLOSE] stale key probe failed: key={} err={} ({})", _upload_key,
                             err.code, std::strerror(-err.code));
                } else {
                    carried = is_dir || is_prefix;
                }
                if (carried) {
                    const std::string expect = derive_expect_key();
                    LOG_WARN(
                        "[CLOSE][CARRIED_BY_RENAME] reason={} stale_key={} expect_key={} "
                        "put_len={} file_len={} bucket={}",
                        expect.empty() ? "old_key_gone_no_prefix" : "old_key_probe", _upload_key,
                        expect, _upload_size, _file_size.load(), cfg._bucket);
                    return;
                }
            }
            if (outcome.committed) {
                log_stale_object(inode, "committed_not_rewritten", 0);
                set_errno(-EIO);
            } else if (outcome.errored) {
                log_stale_object(inode, "rename_errored", 0);
            } else if (!settled || outcome.covered) {
                log_stale_object(inode, "rename_inflight", 0);
            }
            return;
        }
    }

    // The file was renamed after the upload began: move the object after it.
    for (int attempt = 0; attempt < kRenameFixupRetries; ++attempt) {
        const int rc = _tov_ops->rename(_upload_key, key);
        if (rc == 0) {
            LOG_WARN("[COMPLETE] renamed while closing, moved the completed object: src={} dst={}",
                     _upload_key, key);
            _upload_key = key;
            if (inode->get_key() != key) {
                log_stale_object(inode, "not_converged", 0);
                set_errno(-EIO);
            }
            return;
        }
        if (is_final_rename_error(rc) || attempt + 1 == kRenameFixupRetries) {
            if (rc == -ENOENT && enoent_means_carried(inode, key)) return;
            log_stale_object(inode, "fixup_failed", rc);
            set_errno(rc);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(kRenameFixupBackoffUs << attempt));
    }
}

bool TovfsFileHandle::enoent_means_carried(const TovfsInodePtr& inode, const std::string& key) {
    bool mapped = false;
    for (const auto& [src, dst] : _inode_cache->committed_renames_covering(_upload_key, true)) {
        if (src.size() < _upload_key.size() && _upload_key.compare(0, src.size(), src) == 0 &&
            dst + _upload_key.substr(src.size()) == key) {
            mapped = true;
            break;
        }
    }
    if (!mapped) return false;
    sdk::ObjectMetaData meta;
    bool is_dir = false;
    bool is_prefix = false;
    Err err = _tov_ops->head_object(key, &meta, is_dir, is_prefix);
    if (!err.ok() || is_dir || is_prefix || meta.content_length() != _upload_size) return false;
    if (meta.last_modified() + kCarryMtimeSkewSec < _upload_started_at) {
        log_stale_object(inode, "enoent_ambiguous", 0);
        set_errno(-ENOENT);
        return true;
    }
    LOG_WARN(
        "[CLOSE][CARRIED_BY_RENAME] reason=enoent_compensated stale_key={} expect_key={} "
        "put_len={} file_len={} bucket={}",
        _upload_key, key, _upload_size, _file_size.load(), cfg._bucket);
    _upload_key = key;
    return true;
}

void TovfsFileHandle::log_stale_object(const TovfsInodePtr& inode, const char* reason, int err) {
    _last_stale_reason = reason;
    std::string expect = inode->get_key();
    if (expect == _upload_key) expect = derive_expect_key();
    if (expect.empty()) expect = "unknown";
    LOG_ERROR(
        "[CLOSE][STALE_OBJECT] reason={} stale_key={} expect_key={} size={} err={} ({}) "
        "bucket={} needs manual cleanup",
        reason, _upload_key, expect, _upload_size, err, std::strerror(-err), cfg._bucket);
}

std::string TovfsFileHandle::derive_expect_key() const {
    std::string best_src;
    std::string best_dst;
    for (const auto& [src, dst] : _inode_cache->committed_renames_covering(_upload_key, false)) {
        if (src.size() > best_src.size()) {
            best_src = src;
            best_dst = dst;
        }
    }
    if (best_src.empty()) return {};
    return best_dst + _upload_key.substr(best_src.size());
}

}  // namespace zarvo::tov::tovfs2
