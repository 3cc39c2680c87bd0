// TovfsFileHandle: construction, type, errors, version checks and close.
#include "data/data_cache.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/sys_util.h"
#include "config/cfg.h"
#include "data/deferred_writes.h"
#include "data/ops_window_write.h"
#include "data/read_task.h"

namespace zarvo::tov::tovfs2 {

const char* op_type_to_str(TovfsFileOpType type) {
    switch (type) {
        case TovfsFileOpType::Write:
            return "Write";
        case TovfsFileOpType::MemFile:
            return "MemFile";
        case TovfsFileOpType::Read:
            return "Read";
        default:
            return "Unknown";
    }
}

// Each null member of env falls back to its process-wide object here, once. The pointers are const
// afterwards, so a handle never switches stores, pools or disk cache during its life.
TovfsFileHandle::TovfsFileHandle(uint64_t ino, TovfsFileOpType op_type, int64_t file_size,
                                 const FileHandleEnv& env)
    : _ino(ino),
      _tov_ops(env.tov_ops ? env.tov_ops : g_tov_ops),
      _inode_cache(env.inode_cache ? env.inode_cache : &g_inode_cache),
      _task_mgr(env.task_mgr ? env.task_mgr : g_task_mgr),
      _read_pool(env.read_pool ? env.read_pool : g_read_mem_pool.get()),
      _write_pool(env.write_pool ? env.write_pool : g_write_mem_pool.get()),
      _work_pool(env.work_pool ? env.work_pool : g_work_mem_pool.get()),
      _append_pool(env.append_pool ? env.append_pool : g_append_mem_pool.get()),
      _disk_cache(env.disk_cache ? env.disk_cache : g_disk_cache),
      _gate(env.gate ? env.gate : g_deferred_writes.get()),
      _op_type(op_type),
      _file_size(file_size) {
    // Both writers are built for every handle, whatever its op type; the append writer gets
    // _append_pool, which may be null.
    _ops_append = std::make_unique<OpsAppend>(this, file_size, _append_pool);
    _ops_write = std::make_unique<OpsWindowWrite>(this);
}

TovfsFileHandle::~TovfsFileHandle() {
    // _is_closing set means a close already ran; otherwise the destructor runs the final close,
    // whose tasks get the non-owning pointer of self().
    if (!_is_closing.load()) close(true);
    // close released everything; a handle closed earlier may still hold buffers its tasks
    // returned meanwhile.
    UniqueLock lock(_mtx);
    release_buffer();
    lock.unlock();
    _ops_write.reset();
    _ops_append.reset();
}

// The handle keeps only the inode number; each call looks the inode up again, so it may have gone
// meanwhile.
TovfsInodePtr TovfsFileHandle::get_inode() const { return _inode_cache->get(_ino); }

void TovfsFileHandle::begin_writer_wait() {
    // The count rises before the stamp, so a check between the two still answers true.
    ++_writers_waiting;
    note_writer_waiting();
}

void TovfsFileHandle::end_writer_wait() {
    // The stamp is renewed before the count drops, so after the decrement writer_waited_since sees
    // the end of the wait instead of its start.
    note_writer_waiting();
    --_writers_waiting;
}

void TovfsFileHandle::note_writer_waiting() {
    _writer_wait_tp.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// A stamp of 0 ticks, when no wait was ever noted, is the clock's epoch and so earlier than any
// later line: only a waiting writer makes the answer true then.
bool TovfsFileHandle::writer_waited_since(Clock::time_point line) const {
    if (_writers_waiting.load() > 0) return true;
    return Clock::time_point(Clock::duration(_writer_wait_tp.load(std::memory_order_relaxed))) >=
           line;
}

void TovfsFileHandle::push_task(TaskPtr task) {
    MutexLock lock(_mtx);
    _task_queue.push_back(std::move(task));
}

bool TovfsFileHandle::run_one_queued_task() {
    UniqueLock lock(_mtx);
    // Tasks whose status is no longer TASK_STATUS_INIT, because a worker took them or they were
    // cancelled, are discarded from the front.
    while (!_task_queue.empty() && _task_queue.front()->status() != TASK_STATUS_INIT) {
        _task_queue.pop_front();
    }
    if (_task_queue.empty()) return false;
    TaskPtr task = _task_queue.front();
    _task_queue.pop_front();
    // The task runs without _mtx, so a long upload does not hold back the handle's other methods
    // that take the lock.
    lock.unlock();
    task->process();
    return true;
}

void TovfsFileHandle::submit_flush_task(TaskPtr task) { _task_mgr->add_task(task, true); }

std::shared_ptr<TovfsFileHandle> TovfsFileHandle::self() {
    // Outside a shared_ptr, as in the destructor's close, an aliasing pointer with an empty owner
    // is returned: it points at this but keeps nothing alive.
    if (auto owned = weak_from_this().lock()) return owned;
    return std::shared_ptr<TovfsFileHandle>(std::shared_ptr<void>(), this);
}

int TovfsFileHandle::ensure_upload_id() {
    MutexLock lock(_mtx);
    if (!_upload_id.empty()) return 0;
    auto inode = get_inode();
    // Without an inode there is no key to upload to.
    if (!inode) return -EBADF;
    return init_upload_id(inode->get_key(), nullptr);
}

int TovfsFileHandle::init_upload_id(const std::string& key, const ObjectMetaData* meta) {
    // The object keeps the mode and owner of the file it replaces or of its creation.
    sdk::ObjectMetaData own;
    // Without caller metadata the inode supplies the upload metadata; if the inode is gone, the
    // upload starts with empty metadata.
    if (meta == nullptr) {
        if (auto inode = get_inode()) inode->upload_meta(own);
        meta = &own;
    }
    std::string upload_id;
    int rc = _tov_ops->client()->init_multipart_upload(key, meta, &upload_id);
    // A failure goes to _errno and leaves the current upload id and key as they were.
    if (rc != 0) {
        set_errno(rc);
        return rc;
    }
    _upload_id = upload_id;
    _upload_key = key;
    LOG_INFO("init multipart upload: bucket={} key={} upload_id={}", cfg._bucket, key, upload_id);
    return 0;
}

void TovfsFileHandle::set_is_dirty(bool flag) {
    MutexLock lock(_mtx);
    _is_dirty = flag;
    // Only an undecided type is set, and a decided one never changes. A size equal to the limit
    // still counts: with a 4 MiB limit, a 4 MiB file becomes MemFile and one a byte larger becomes
    // Write.
    if (_op_type.load() == TovfsFileOpType::Invalid) {
        _op_type = cfg._max_mem_file_size.load() >= _file_size ? TovfsFileOpType::MemFile
                                                               : TovfsFileOpType::Write;
    }
}

void TovfsFileHandle::set_read_errno(int code) {
    // Kept apart from _errno, so a failed read-ahead never surfaces as a write error.
    _read_errno = code;
    if (code != 0) LOG_WARN("read-ahead failed ino={} err={}", _ino, code);
}

void TovfsFileHandle::set_errno(int code) {
    _errno = code;
    if (code != 0) LOG_WARN("file handle failed ino={} err={}", _ino, code);
}

TovfsFileHandle::Clock::time_point TovfsFileHandle::last_read_time() const {
    MutexLock lock(_mtx);
    return _last_read_time;
}

std::string TovfsFileHandle::upload_id() const {
    MutexLock lock(_mtx);
    return _upload_id;
}

std::string TovfsFileHandle::upload_key() const {
    MutexLock lock(_mtx);
    return _upload_key;
}

const char* TovfsFileHandle::last_stale_reason() const {
    MutexLock lock(_mtx);
    return _last_stale_reason;
}

// One lock covers both reads, so the key and id come from the same upload, which separate calls to
// upload_key and upload_id do not promise.
std::pair<std::string, std::string> TovfsFileHandle::upload_target() const {
    MutexLock lock(_mtx);
    return {_upload_key, _upload_id};
}

void TovfsFileHandle::record_part_etag(int64_t task_file_version, int part_number,
                                       const std::string& etag) {
    MutexLock lock(_mtx);
    // A truncation since the task was made means this part belongs to content that is gone.
    if (_file_version.load() != task_file_version || part_number < 1) return;
    // Part n lands in slot n - 1, and the vector grows to n with empty slots for parts not yet
    // recorded. Recording part 3 first gives three slots, two of them empty.
    if (_part_etags.size() < static_cast<size_t>(part_number)) _part_etags.resize(part_number);
    _part_etags[part_number - 1] = sdk::part_t{part_number, etag};
}

void TovfsFileHandle::notify_task_done() {
    // MemFile and Invalid handles notify no one.
    switch (_op_type.load()) {
        case TovfsFileOpType::Read:
            _cv.notify_all();
            break;
        case TovfsFileOpType::Write:
            _cv.notify_one();
            break;
        default:
            break;
    }
}

void TovfsFileHandle::update_append_file_size(int64_t committed_size, int64_t pending) {
    MutexLock lock(_mtx);
    _is_dirty = true;
    // The size never shrinks here. With _file_size 100, committed 60 and pending 30 it stays 100;
    // committed 80 and pending 30 makes it 110.
    _file_size = std::max(_file_size.load(), committed_size + pending);
}

void TovfsFileHandle::reset_append_file_size() {
    UniqueLock lock(_mtx);
    _file_size = 0;
    // no_wait: the caller does not wait for loads already running.
    drop_all_read_cache(lock, true);
}

bool is_appendable_meta(const ObjectMetaData& meta) {
    std::string type = meta.object_type();
    // Any case of APPENDABLE matches; an empty type does not.
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return type == "APPENDABLE";
}

bool TovfsFileHandle::check_read_meta(const ObjectMetaData& meta) {
    if (is_appendable_meta(meta)) {
        // Pending appends are part of the file as this handle shows it.
        const int64_t pending = _ops_append ? _ops_append->pending_size() : 0;
        // With 1000 bytes stored and 200 pending, the handle shows 1200.
        const int64_t new_size = static_cast<int64_t>(meta.next_append_offset()) + pending;
        UniqueLock lock(_mtx);
        // An answer older than the last one seen changes nothing, yet its data are still accepted,
        // as the object only grows under one tag.
        if (meta.last_modified() >= _read_last_modified) {
            if (new_size < _file_size) {
                LOG_WARN("[READ] append file shrunk: size {} -> {} drop read cache", _file_size,
                         new_size);
                drop_all_read_cache(lock, true);
            }
            _file_size = new_size;
            _read_last_modified = meta.last_modified();
        }
        return true;
    }

    // An answer without an entity tag counts as the empty tag, and no inode or disk tag is set
    // from it.
    const std::string etag = meta.has_etag() ? meta.etag() : std::string();
    const time_t mtime = meta.last_modified();
    // The kernel's pages of another version must not be read beside these bytes.
    if (!etag.empty()) {
        if (auto inode = get_inode()) inode->saw_store_etag(etag);
    }
    UniqueLock lock(_mtx);
    // An empty baseline, at the first answer or after a drop, adopts whatever version answers.
    if (_read_etag.empty()) {
        _read_etag = etag;
        _read_last_modified = mtime;
        if (!etag.empty()) _disk_etag = etag;
        return true;
    }
    if (etag == _read_etag) return true;
    // A different tag with an older time is a late answer of an earlier version and is refused,
    // the cache kept. An equal or newer time wins: baseline mtime 100 and answer mtime 100 is
    // adopted.
    if (mtime < _read_last_modified) {
        LOG_WARN("[READ] stale read returned: etag {} (baseline {}) mtime {} < {} discard", etag,
                 _read_etag, mtime, _read_last_modified);
        return false;
    }
    LOG_WARN("[READ] file changed during read: etag {} -> {} mtime {} -> {} accept new", _read_etag,
             etag, _read_last_modified, mtime);
    // Dropping clears the baseline, so the new version is adopted after it: a late answer of the
    // old version must still be recognised as stale.
    drop_all_read_cache(lock, true);
    _read_etag = etag;
    _read_last_modified = mtime;
    if (!etag.empty()) _disk_etag = etag;
    return true;
}

void TovfsFileHandle::follow_store_size(int64_t size) {
    // A negative size is ignored.
    if (size < 0) return;
    UniqueLock lock(_mtx);
    const TovfsFileOpType type = _op_type.load();
    // A handle holding writes keeps its own size, and an equal size needs nothing.
    if (_is_dirty || type == TovfsFileOpType::Write || type == TovfsFileOpType::MemFile ||
        size == _file_size) {
        return;
    }
    LOG_INFO("[READ] object size changed: ino={} size {} -> {}", _ino, _file_size, size);
    // Blocks past a shorter end must not be served; a changed size comes with a new entity
    // tag, whose check has normally dropped the cache already.
    if (size < _file_size) drop_all_read_cache(lock, true);
    // A shrink has dropped the cache above; a growth, 4096 to 8192 say, keeps the cached blocks.
    _file_size = size;
}

int64_t TovfsFileHandle::memory_file_read(ReadBufferCtx& ctx, size_t size, off_t offset) {
    // At or past the end, 0 is returned before any buffer is taken.
    if (offset >= _file_size) return 0;
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(size), _file_size - offset);
    BufferPtr& scratch = ctx.ext_buffer();
    scratch = _work_pool->get_buffer(n);
    if (!scratch) {
        LOG_ERROR("failed to allocate buffer for read, size={}", n);
        return -ENOMEM;
    }
    // Part i of the image holds file bytes from i * part_size up to the next part. With 8 MiB
    // parts, offset 8 MiB - 10 and n 30, the first piece is the last 10 bytes of part 0 and the
    // second the first 20 of part 1.
    const int64_t part_size = cfg._multipart_size;
    int64_t done = 0;
    while (done < n) {
        const int64_t pos = offset + done;
        const size_t idx = static_cast<size_t>(pos / part_size);
        const int64_t within = pos % part_size;
        const int64_t piece = std::min(n - done, part_size - within);
        // A part never allocated, either beyond the vector or null, reads as zeros.
        if (idx < _memory_file.size() && _memory_file[idx]) {
            std::memcpy(scratch->data() + done, _memory_file[idx]->data() + within, piece);
        } else {
            std::memset(scratch->data() + done, 0, piece);
        }
        done += piece;
    }
    scratch->update_eof(n);
    // The scratch buffer is ctx's own, so the reply holds it. _file_offset keeps where this read
    // ended.
    ctx.add_buffer(scratch, scratch->data(), n);
    _file_offset = offset + n;
    return n;
}

}  // namespace zarvo::tov::tovfs2
