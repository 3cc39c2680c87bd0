// OpsWindowWrite: the windowed part writer of a file handle. Parts of cfg._multipart_size bytes
// may be filled in any order while at most cfg._write_ahead_window of them are unfinished; a
// part leaves the window (and goes to a WriteTask, padded with zeros to a full part) when a
// write needs room for a new part, when the write flush timer finds that nothing was written
// into it for the flush interval (and no writer of the file is waiting meanwhile: a writer
// held up by memory or slow uploads must find its part where it left it), on flush, and at
// close. The handle calls it from request threads with its own writers serialised; the timer
// thread ("wr-flush") calls try_expire_buffers.
//
// Submission is two-step: parts are turned into tasks under _mtx, and the tasks are handed to
// the task manager and the host's private queue after _mtx is released, because the host's
// queue and its multipart upload id live under the host's mutex, which the host may hold while
// it calls in here. _dispatching counts tasks between the two steps so that flush_final cannot
// return (and the close complete the upload) while a timer is still handing one over.
//
// Memory: besides the window, parts already submitted hold their buffer until uploaded. A
// writer that would make the file hold more than window + 1 buffers first uploads one of its
// own queued parts (or waits for one to finish), so a fast writer cannot run ahead of the
// uploads by more than one part.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/util.h"
#include "data/ops_write.h"
#include "mem/dynamic_bitmap.h"

namespace zarvo::tov::tovfs2 {

class TovfsFileHandle;
class WriteTask;

class OpsWindowWrite : public OpsWrite {
  public:
    using Clock = std::chrono::steady_clock;

    explicit OpsWindowWrite(TovfsFileHandle* host);
    ~OpsWindowWrite() override;
    OpsWindowWrite(const OpsWindowWrite&) = delete;
    OpsWindowWrite& operator=(const OpsWindowWrite&) = delete;

    // size, -ENOMEM (no buffer, or the part was already submitted), or the error of starting
    // the multipart upload; with `wait` possibly fewer bytes, the rest to be sent again. The
    // host serialises calls.
    int64_t write(const char* buf, size_t size, off_t offset, WriteWait* wait) override;
    // Submits every part holding data (padded unless it is the highest written part); the
    // host's error afterwards.
    int flush() override;
    // At close: zero-filled parts for the holes below the highest written part, then every
    // remaining part. The host's mutex must not be held (the tasks go to its queue).
    int flush_final() override;
    void release() override;
    void try_expire_buffers(int flush_interval_ms) override;
    int64_t logical_file_size() const override { return _logical_size.load(); }
    bool is_active() const override { return _active.load(); }
    int import_memory_file(std::vector<BufferPtr>& memory_file, int64_t file_size) override;
    BufferPtr get_single_part_data(int64_t& size) override;
    int max_part_num() const override;
    size_t pending_buffer_count() const override;

  private:
    struct PartBuffer {
        BufferPtr buffer;                    // null after submission
        int64_t written_end = 0;            // high-water mark inside the part
        Clock::time_point last_write_time;  // when bytes were last put into it
        bool submitted = false;
    };
    using Batch = std::vector<std::shared_ptr<WriteTask>>;

    // The unsubmitted entry of `part`, creating it with a fresh buffer; null when the part was
    // already submitted or no buffer came within the pool's retry budget (with `wait`: at
    // once, and wait says so).
    PartBuffer* ensure_part_buffer(int part, WriteWait* wait = nullptr) REQUIRES(_mtx);
    // Turns the part into a task in `batch` (padded to a full part when pad_to_full).
    void submit_part(int part, PartBuffer& part_buffer, bool pad_to_full, Batch& batch)
        REQUIRES(_mtx);
    // Starts the upload if needed and queues the tasks; _mtx not held. 0 or a negative errno
    // (the tasks are then cancelled and their buffers returned).
    int dispatch(Batch& batch) EXCLUDES(_mtx);
    // Until the file holds at most window + 1 write buffers: runs the host's own queued
    // uploads, else waits for one to finish. _mtx held through lock, released meanwhile. With
    // `wait` it does not wait: false when there is no room yet.
    bool wait_for_room(UniqueLock& lock, int window, WriteWait* wait = nullptr) REQUIRES(_mtx);
    size_t unsubmitted_count() const REQUIRES(_mtx);
    void release_buffer(BufferPtr& buffer);

    TovfsFileHandle* const _host;  // owns this writer and outlives it
    mutable Mutex _mtx;
    CondVar _cv;                                // on _mtx; signalled when a dispatch ends
    std::map<int, PartBuffer> _part_buffers GUARDED_BY(_mtx);  // by part number from 1
    DynamicBitmap _submitted_parts GUARDED_BY(_mtx);
    int _max_submitted_part GUARDED_BY(_mtx) = 0;
    int _max_written_part GUARDED_BY(_mtx) = 0;
    int _dispatching GUARDED_BY(_mtx) = 0;      // tasks made, not yet queued
    std::atomic<int64_t> _logical_size{0};      // written under _mtx
    std::atomic<bool> _active{false};           // written under _mtx
};

}  // namespace zarvo::tov::tovfs2
