// TovfsFileHandle memory files: the image of a file held in memory in write-pool buffers of up
// to one part each, its growth, its load from the store, writes into it, and its hand-over to
// a stream when the file leaves memory.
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

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Memory for a file held in memory is waited for this long at most (0, 0.2, ... 1 s, about
// 3 s in all), so that a writer that cannot have any gives up with ENOMEM rather than hold a
// request thread that other files need.
constexpr int kMemoryFileRetries = 5;
constexpr int64_t kMemoryFileBackoffMs = 200;
// The smallest piece a memory file's last part is held in.
constexpr int64_t kMemoryFileMinChunk = 4096;
// A file written in one sequential run takes its part whole once it needs this much: it is on
// its way to a stream, whose first part must be whole anyway, and a part taken at once cannot
// be left half grown when other files take the rest of the memory.
constexpr int64_t kRunWholePartFrom = 1 << 20;

// The capacity a memory file's part gets when it must hold `need` bytes.
int64_t memory_part_capacity(int64_t need, int64_t part_size, bool run) {
    if (run && need >= kRunWholePartFrom) return part_size;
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

int TovfsFileHandle::reserve_memory_file(UniqueLock& lock, int64_t end, WriteWait* wait,
                                         bool run) {
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int64_t count = ceil_div(end, part_size);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t need = std::min(part_size, end - i * part_size);
        const size_t idx = static_cast<size_t>(i);
        if (idx < _memory_file.size() &&
            static_cast<int64_t>(_memory_file[idx]->max_size()) >= need) {
            continue;
        }
        const int64_t cap = memory_part_capacity(need, part_size, run);
        BufferPtr buffer =
            take_write_memory(lock, cap, wait, kMemoryFileRetries, kMemoryFileBackoffMs);
        if (!buffer) {
            if (!wait) {
                LOG_ERROR("failed to acquire memory for a memory file ino={} part={} size={}",
                          _ino, i + 1, cap);
            }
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

int TovfsFileHandle::widen_memory_file(UniqueLock& lock, WriteWait* wait) {
    if (_memory_file.empty()) return 0;
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int64_t end = static_cast<int64_t>(_memory_file.size() - 1) * part_size + part_size;
    return reserve_memory_file(lock, end, wait, true);
}

int TovfsFileHandle::init_memory_file(UniqueLock& lock, WriteWait* wait) {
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
    if (int rc = reserve_memory_file(lock, file_size, wait, false); rc != 0) {
        // Loaded whole or not at all: what was taken goes back, and the next write starts over.
        for (size_t i = loaded; i < _memory_file.size(); ++i) {
            _write_pool->release(_memory_file[i], _ino);
        }
        _memory_file.resize(loaded);
        if (!wait) LOG_ERROR("failed to acquire buffer for whole file {}", inode->get_key());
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
                                           int64_t offset, WriteWait* wait) {
    if (int rc = init_memory_file(lock, wait); rc < 0) return rc;
    const int64_t part_size = static_cast<int64_t>(cfg._multipart_size);
    const int64_t end = offset + static_cast<int64_t>(size);
    // A run of writes from the start (the second one on) is on its way to a stream.
    const bool run = _seq_write_count >= 2;
    if (int rc = reserve_memory_file(lock, std::max(end, _file_size.load()), wait, run); rc != 0) {
        if (!wait) {
            LOG_ERROR("failed to acquire buffer offset={} count={} key={}", offset,
                      _memory_file.size(), get_inode() ? get_inode()->get_key() : "unknown");
        }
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
    if (size > 0) note_write_progress();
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

}  // namespace zarvo::tov::tovfs2
