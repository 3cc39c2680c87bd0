// OpsAppend: the append writer of a file handle, for objects of the store's appendable type.
// Every handle owns one; the FUSE write handler sends the writes of an appendable file here
// (through TovfsFileHandle::append_write), readers flush it first so that they see earlier
// appends, and the close flushes it. The append flush timer ("ap-flush") calls
// try_expire_buffer; AppendTask runs do_flush on a task worker.
//
// Appends of one file are strictly serial: each must start where the store's object ends. With
// cfg._append_buffer_size > 0, writes collect in an append-pool buffer that one AppendTask at a
// time appends (when full, when older than the flush interval, on flush and at close); with 0
// every write is appended at once. When the store refuses an offset (another client appended,
// or the object was deleted or renamed) the writer asks the store where the object ends now
// and tries again: at the reported end, at 0 when the object is gone, or under the inode's new
// key after a rename.
//
// Lock order: the host's mutex may be held while calling release(); _mtx is never held while
// calling a member of the host that takes the host's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/util.h"
#include "mem/buffer.h"

namespace zarvo::tov::tovfs2 {

class MemPool;
class TovfsFileHandle;

class OpsAppend {
  public:
    using Clock = std::chrono::steady_clock;

    // pool: the append pool (null when appends are unbuffered).
    OpsAppend(TovfsFileHandle* host, int64_t initial_committed_size, MemPool* pool);
    virtual ~OpsAppend();
    OpsAppend(const OpsAppend&) = delete;
    OpsAppend& operator=(const OpsAppend&) = delete;

    // size or a negative errno.
    int64_t write(const char* buf, size_t size) EXCLUDES(_mtx);
    // Whether any write went through this writer: only then has it anything to flush or report.
    bool used() const { return _used.load(); }
    // Appends whatever is buffered and waits until nothing is in flight; the host's error.
    int flush() EXCLUDES(_mtx);
    // Appends data of `size` bytes at `offset` with retries; on success offset is the new end of
    // the object. Runs on a task worker, or inline for unbuffered writes.
    virtual int do_flush(const std::string& key, const char* data, size_t size, int64_t& offset);
    // Whether the object's bytes [offset, offset + size) are `data`: kUnknown when the store
    // could not be read, after a few attempts (the read is safe to repeat).
    enum class TailCheck { kOurs, kOther, kUnknown };
    TailCheck check_tail(const std::string& key, int64_t offset, const char* data, size_t size);

    // Append flush timer: submits a buffer older than the interval when nothing is in flight.
    void try_expire_buffer(int flush_interval_ms) EXCLUDES(_mtx);
    // From AppendTask: the store confirmed the object up to committed_offset.
    void on_flush_complete(int64_t committed_offset) EXCLUDES(_mtx);
    // From AppendTask's cleanup and cancellation: the buffer in flight is done with.
    void on_flush_task_done() EXCLUDES(_mtx);
    void on_flush_cancel() { on_flush_task_done(); }

    // The object was re-created empty: drops unsent data, waits for the append in flight.
    void truncate_zero() EXCLUDES(_mtx);
    // Returns both buffers to the append pool.
    void release() EXCLUDES(_mtx);
    // Bytes accepted but not yet confirmed by the store; lock-free.
    int64_t pending_size() const { return _pending_write.load() + _pending_submit.load(); }
    int64_t committed_size() const EXCLUDES(_mtx);
    // The end of the file as this writer sees it: committed plus pending.
    int64_t end_offset() const EXCLUDES(_mtx);

  private:
    // Hands _write_buf to an AppendTask once the previous one finished. _mtx held via lock.
    void swap_and_submit(UniqueLock& lock) REQUIRES(_mtx);
    void release_buffer(BufferPtr& buffer);
    bool in_flight() const REQUIRES(_mtx) {
        return _submit_buf != nullptr || _running_flush_tasks > 0;
    }

    TovfsFileHandle* const _host;  // owns this writer and outlives it
    MemPool* const _pool;
    mutable Mutex _mtx;
    CondVar _cv;                          // on _mtx; broadcast when an append task ends
    BufferPtr _write_buf GUARDED_BY(_mtx);
    BufferPtr _submit_buf GUARDED_BY(_mtx);
    int64_t _committed_size GUARDED_BY(_mtx);
    int32_t _running_flush_tasks GUARDED_BY(_mtx) = 0;  // AppendTasks and unbuffered writes
    Clock::time_point _first_write_time GUARDED_BY(_mtx);
    std::atomic<bool> _flush_scheduled{false};
    // Bytes in _write_buf and _submit_buf, written under _mtx; atomic for pending_size.
    std::atomic<int64_t> _pending_write{0};
    std::atomic<int64_t> _pending_submit{0};
    std::atomic<bool> _used{false};
};

}  // namespace zarvo::tov::tovfs2
