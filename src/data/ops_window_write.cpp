#include "data/ops_window_write.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/log.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/write_task.h"

namespace zarvo::tov::tovfs2 {

namespace {

// How long a writer waits for its uploads to free a buffer before it goes on regardless and
// leaves the decision to the pool (the pool's own budget is about as long).
constexpr auto kRoomWaitLimit = std::chrono::seconds(55);
constexpr auto kRoomPollSlice = std::chrono::milliseconds(1);

int window_size() { return std::max(cfg._write_ahead_window.load(), 1); }

}  // namespace

OpsWindowWrite::OpsWindowWrite(TovfsFileHandle* host) : _host(host) {}

OpsWindowWrite::~OpsWindowWrite() { release(); }

size_t OpsWindowWrite::unsubmitted_count() const {
    size_t n = 0;
    for (const auto& [part, pb] : _part_buffers) {
        if (!pb.submitted) ++n;
    }
    return n;
}

void OpsWindowWrite::release_buffer(BufferPtr& buffer) {
    _host->write_pool()->release(buffer, _host->ino());
}

OpsWindowWrite::PartBuffer* OpsWindowWrite::ensure_part_buffer(int part, WriteWait* wait) {
    if (_submitted_parts.test(static_cast<size_t>(part))) {
        LOG_ERROR("[OPS_WRITE] reject write to already-submitted part {} ino={}", part,
                  _host->ino());
        return nullptr;
    }
    if (auto it = _part_buffers.find(part); it != _part_buffers.end()) return &it->second;
    BufferPtr buffer;
    if (wait) {
        if (!_host->must_yield_memory(wait->rank)) {
            buffer = _host->write_pool()->acquire_with_retry(_host->ino(), 0, 0);
        }
        if (!buffer) {
            wait->reason = WriteWait::Reason::kMemory;
            return nullptr;
        }
    } else {
        _host->begin_writer_wait();
        buffer = _host->write_pool()->acquire_with_retry(_host->ino(), 10, 1000);
        _host->end_writer_wait();
        if (!buffer) return nullptr;
    }
    PartBuffer& pb = _part_buffers[part];
    pb.buffer = std::move(buffer);
    pb.written_end = 0;
    pb.last_write_time = Clock::now();
    pb.submitted = false;
    return &pb;
}

void OpsWindowWrite::submit_part(int part, PartBuffer& pb, bool pad_to_full, Batch& batch) {
    if (pb.submitted || !pb.buffer || pb.buffer->eof() == 0) return;
    if (pad_to_full) pb.buffer->pad_zero(static_cast<size_t>(cfg._multipart_size));
    batch.push_back(std::make_shared<WriteTask>(_host->self(), std::move(pb.buffer), part,
                                                _host->file_version()));
    pb.buffer.reset();
    pb.submitted = true;
    _submitted_parts.set(static_cast<size_t>(part));
    _max_submitted_part = std::max(_max_submitted_part, part);
    ++_dispatching;
}

int OpsWindowWrite::dispatch(Batch& batch) {
    if (batch.empty()) return 0;
    // The upload starts with its first part, so a file that never fills one is a single PUT.
    int rc = _host->ensure_upload_id();
    for (auto& task : batch) {
        if (rc != 0) {
            task->cancel();  // returns the buffer
            continue;
        }
        _host->task_mgr()->add_task(task, false);
        _host->push_task(task);
    }
    {
        MutexLock lock(_mtx);
        _dispatching -= static_cast<int>(batch.size());
    }
    _cv.notify_all();
    batch.clear();
    return rc;
}

bool OpsWindowWrite::wait_for_room(UniqueLock& lock, int window, WriteWait* wait) {
    const int64_t cap = window + 1;
    auto full = [&] { return _host->write_pool()->held(_host->ino()) >= cap; };
    if (wait) {
        // Without workers nobody else uploads the file's parts: the writer runs them itself.
        while (full() && _host->task_mgr()->worker_count() == 0) {
            lock.unlock(_mtx);
            const bool ran = _host->run_one_queued_task();
            lock.lock(_mtx);
            if (!ran) break;
        }
        if (!full()) return true;
        wait->reason = WriteWait::Reason::kWindow;
        return false;
    }
    const auto deadline = Clock::now() + kRoomWaitLimit;
    _host->begin_writer_wait();
    while (full() && Clock::now() < deadline) {
        lock.unlock(_mtx);
        if (!_host->run_one_queued_task()) std::this_thread::sleep_for(kRoomPollSlice);
        lock.lock(_mtx);
    }
    _host->end_writer_wait();
    return true;
}

int64_t OpsWindowWrite::write(const char* buf, size_t size, off_t offset, WriteWait* wait) {
    if (size == 0) return 0;
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int window = window_size();
    UniqueLock lock(_mtx);
    // A part already uploaded takes no more bytes: refused before anything changes, since
    // making room for it would push another part out of the window for nothing.
    const int first = static_cast<int>(offset / part_size + 1);
    const int last = static_cast<int>((offset + static_cast<int64_t>(size) - 1) / part_size + 1);
    for (int part = first; part <= last; ++part) {
        if (_submitted_parts.test(static_cast<size_t>(part))) {
            LOG_ERROR("[OPS_WRITE] reject write to already-submitted part {} ino={}", part,
                      _host->ino());
            return -ENOMEM;
        }
    }
    _active = true;
    for (auto it = _part_buffers.begin(); it != _part_buffers.end();) {
        it = it->second.submitted ? _part_buffers.erase(it) : std::next(it);
    }
    size_t done = 0;
    while (done < size) {
        const int64_t pos = offset + static_cast<int64_t>(done);
        const int part = static_cast<int>(pos / part_size + 1);
        const int64_t within = pos % part_size;
        const size_t piece =
            std::min<size_t>(size - done, static_cast<size_t>(part_size - within));
        const bool is_new = _part_buffers.find(part) == _part_buffers.end();
        if (is_new && unsubmitted_count() >= static_cast<size_t>(window)) {
            // The lowest unfinished part leaves the window to make room.
            for (auto& [num, pb] : _part_buffers) {
                if (pb.submitted || !pb.buffer || pb.buffer->eof() == 0) continue;
                Batch batch;
                submit_part(num, pb, true, batch);
                lock.unlock();
                const int rc = dispatch(batch);
                lock.lock();
                if (rc != 0) return rc;
                break;
            }
        }
        PartBuffer* pb = nullptr;
        if (_part_buffers.find(part) != _part_buffers.end() || wait_for_room(lock, window, wait)) {
            pb = ensure_part_buffer(part, wait);
        }
        if (!pb && wait && wait->waiting()) break;  // the rest comes again
        if (!pb) {
            LOG_ERROR("[OPS_WRITE] failed to acquire buffer for part {} ino={}", part,
                      _host->ino());
            return -ENOMEM;
        }
        pb->buffer->put(buf + done, piece, static_cast<size_t>(within));
        pb->written_end = std::max(pb->written_end, within + static_cast<int64_t>(piece));
        pb->last_write_time = Clock::now();
        _max_written_part = std::max(_max_written_part, part);
        done += piece;
    }
    const int64_t end = offset + static_cast<int64_t>(done);
    if (end > _logical_size.load()) _logical_size = end;
    LOG_DEBUG("[OPS_WRITE] ino={} offset={} size={} done={} logical_size={}", _host->ino(), offset,
              size, done, _logical_size.load());
    return static_cast<int64_t>(done);
}

int OpsWindowWrite::import_memory_file(std::vector<BufferPtr>& memory_file, int64_t file_size) {
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    MutexLock lock(_mtx);
    _active = true;
    _logical_size = file_size;
    const int64_t count = (file_size + part_size - 1) / part_size;
    const auto now = Clock::now();
    for (int64_t i = 0; i < count && static_cast<size_t>(i) < memory_file.size(); ++i) {
        const int part = static_cast<int>(i + 1);
        BufferPtr& buffer = memory_file[static_cast<size_t>(i)];
        if (_part_buffers.count(part) != 0 || !buffer) continue;
        const int64_t len = std::min(part_size, file_size - i * part_size);
        buffer->force_eof(static_cast<size_t>(len));
        PartBuffer& pb = _part_buffers[part];
        pb.buffer = std::move(buffer);
        pb.written_end = len;
        pb.last_write_time = now;
    }
    _max_written_part = static_cast<int>(count);
    for (BufferPtr& buffer : memory_file) release_buffer(buffer);
    memory_file.clear();
    return 0;
}

void OpsWindowWrite::try_expire_buffers(int flush_interval_ms) {
    if (!_mtx.try_lock()) return;
    UniqueLock lock(_mtx, std::adopt_lock);
    if (_part_buffers.empty() || !_active.load()) return;
    const auto line = Clock::now() - std::chrono::milliseconds(flush_interval_ms);
    // A writer held up (by memory, or by its own slow uploads) still has bytes for these parts:
    // their residence counts from when it goes on.
    if (_host->writer_waited_since(line)) return;
    Batch batch;
    for (auto& [part, pb] : _part_buffers) {
        // The presumed last part may still grow; it waits for the close.
        if (part >= _max_written_part) break;
        if (pb.submitted || !pb.buffer || pb.buffer->eof() == 0 || pb.last_write_time > line) {
            continue;
        }
        LOG_DEBUG("[OPS_WRITE] expire part {} ino={} buf_size={}", part, _host->ino(),
                  pb.buffer->eof());
        submit_part(part, pb, true, batch);
    }
    lock.unlock();
    dispatch(batch);
}

int OpsWindowWrite::flush() {
    Batch batch;
    {
        MutexLock lock(_mtx);
        // The presumed last part waits for the last close: another descriptor may still make
        // the file longer, and a part sent short would leave a gap inside the object.
        for (auto& [part, pb] : _part_buffers) {
            if (part >= _max_written_part) break;
            submit_part(part, pb, true, batch);
        }
    }
    const int rc = dispatch(batch);
    if (rc != 0) return rc;
    return _host->get_errno();
}

int OpsWindowWrite::flush_final() {
    UniqueLock lock(_mtx);
    // A timer may be handing parts over; they must be queued before the close waits for them.
    _cv.wait(lock, [&]() REQUIRES(_mtx) { return _dispatching == 0; });
    if (_max_written_part == 0) return _host->get_errno();
    const int window = window_size();
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    // Holes below the last part become zero parts; each goes out at once so that a sparse
    // file never holds more than the window.
    for (int part = 1; part < _max_written_part; ++part) {
        if (_submitted_parts.test(static_cast<size_t>(part))) continue;
        const bool is_hole = _part_buffers.find(part) == _part_buffers.end();
        if (is_hole) wait_for_room(lock, window);
        PartBuffer* pb = ensure_part_buffer(part);
        if (!pb) {
            LOG_ERROR("[OPS_WRITE] failed to acquire buffer for part {} ino={}", part,
                      _host->ino());
            _host->set_errno(-ENOMEM);
            return -ENOMEM;
        }
        if (is_hole) pb->buffer->force_eof(0);
        pb->buffer->pad_zero(static_cast<size_t>(part_size));
        pb->written_end = part_size;
        Batch batch;
        submit_part(part, *pb, true, batch);
        lock.unlock();
        const int rc = dispatch(batch);
        lock.lock();
        if (rc != 0) return rc;
    }
    Batch batch;
    for (auto& [part, pb] : _part_buffers) {
        submit_part(part, pb, part != _max_written_part, batch);
    }
    lock.unlock();
    if (const int rc = dispatch(batch); rc != 0) return rc;
    return _host->get_errno();
}

void OpsWindowWrite::release() {
    MutexLock lock(_mtx);
    for (auto& [part, pb] : _part_buffers) release_buffer(pb.buffer);
    _part_buffers.clear();
    _submitted_parts.clear();
    // A released writer starts over: after a truncation the file is written anew.
    _max_submitted_part = 0;
    _max_written_part = 0;
    _logical_size = 0;
    _active = false;
}

BufferPtr OpsWindowWrite::get_single_part_data(int64_t& size) {
    MutexLock lock(_mtx);
    if (_part_buffers.size() != 1) return nullptr;
    PartBuffer& pb = _part_buffers.begin()->second;
    if (pb.submitted || !pb.buffer) return nullptr;
    size = static_cast<int64_t>(pb.buffer->eof());
    return pb.buffer;
}

int OpsWindowWrite::max_part_num() const {
    MutexLock lock(_mtx);
    return _max_written_part;
}

size_t OpsWindowWrite::pending_buffer_count() const {
    MutexLock lock(_mtx);
    size_t n = 0;
    for (const auto& [part, pb] : _part_buffers) {
        if (!pb.submitted && pb.buffer) ++n;
    }
    return n;
}

}  // namespace zarvo::tov::tovfs2
