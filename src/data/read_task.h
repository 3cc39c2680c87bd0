// Background loads of a file handle: ReadTask fetches one read-ahead block into the handle's
// block cache; GetTask fetches one range of a memory-file image. Queued by request threads,
// run by task workers or by a request thread of the same file, whichever comes first.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "mem/buffer.h"
#include "mem/wait_counter.h"
#include "sched/task.h"

namespace zarvo::tov::tovfs2 {

class TovfsFileHandle;

// Reads made for one block or range when the key keeps changing under renames.
constexpr int kMaxKeyRefetchRounds = 3;
// What a read of an unlinked file gets once another file took its name: the object under the
// key holds that file's bytes now, not ours.
constexpr int kObjectTaken = -EIO;

class ReadTask : public Task {
  public:
    // `data` is a read-pool buffer; part_num counts blocks from 1.
    ReadTask(std::shared_ptr<TovfsFileHandle> file_handle, BufferPtr data, int64_t part_num);

    TaskType task_type() const override { return TASK_TYPE_READ; }
    const char* task_type_str() const override { return "ReadTask"; }
    int64_t part_num() const { return _part_num; }

  protected:
    void process_impl() override;
    void drop_handle() override { _file_handle.reset(); }
    void do_self_prepare() override;
    void do_self_cleanup() override;
    void do_self_cancel() override;

  private:
    std::shared_ptr<TovfsFileHandle> _file_handle;  // kept alive until the task is done
    BufferPtr _data;                                      // handed to the cache on success
    const int64_t _part_num;
};

class GetTask : public Task {
  public:
    // Reads `size` bytes at `offset` into `data`; counter counts the load's running tasks.
    GetTask(std::shared_ptr<TovfsFileHandle> file_handle, BufferPtr data, int64_t offset,
            int64_t size, WaitCounter& counter);

    TaskType task_type() const override { return TASK_TYPE_READ; }
    const char* task_type_str() const override { return "GetTask"; }
    // 0 once the whole range is in the buffer, else why not (also when the task never ran).
    // The load reads it, not the handle's error, which other requests may set meanwhile.
    int result() const { return _result.load(); }

  protected:
    void process_impl() override;
    void drop_handle() override { _file_handle.reset(); }
    void do_self_prepare() override { _counter.inc(); }
    void do_self_cleanup() override { _counter.dec(); }

  private:
    std::shared_ptr<TovfsFileHandle> _file_handle;  // kept alive until the task is done
    BufferPtr _data;
    const int64_t _offset;
    const int64_t _size;
    WaitCounter& _counter;  // the handle's
    std::atomic<int> _result{-EIO};
};

}  // namespace zarvo::tov::tovfs2
