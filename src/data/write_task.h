// Background part uploads of a file handle: WriteTask uploads one staged part of a multipart
// upload; PutTask uploads one part of a memory image at close. Queued by request threads, run by
// task workers or by the closing or writing thread of the same file, whichever comes first.
#pragma once

#include <cstdint>

#include "kucsdk/tov/model/object_meta_data.h"
#include "mem/buffer.h"
#include "mem/wait_counter.h"
#include "sched/task.h"

namespace zarvo::tov::tovfs2 {

class TovfsFileHandle;

class WriteTask : public Task {
  public:
    // `data` is a write-pool buffer holding the part up to its eof; file_version is the
    // handle's version when the part was staged.
    WriteTask(TovfsFileHandle* file_handle, BufferPtr data, int part_num, int64_t file_version);

    TaskType task_type() const override { return TASK_TYPE_WRITE; }
    const char* task_type_str() const override { return "WriteTask"; }

  protected:
    void process_impl() override;
    void do_self_prepare() override;
    void do_self_cleanup() override;
    void do_self_cancel() override;

  private:
    TovfsFileHandle* const _file_handle;  // outlives its tasks (close waits for them)
    BufferPtr _data;
    const int _part_num;
    const int64_t _file_version;
};

class PutTask : public Task {
  public:
    // Uploads `size` bytes of `data` as part part_info.part_number and stores the entity tag in
    // part_info; counter counts the close's running uploads.
    PutTask(TovfsFileHandle* file_handle, BufferPtr data, int64_t size, sdk::part_t& part_info,
            WaitCounter& counter);

    TaskType task_type() const override { return TASK_TYPE_WRITE; }
    const char* task_type_str() const override { return "PutTask"; }

  protected:
    void process_impl() override;
    void do_self_prepare() override { _counter.inc(); }
    void do_self_cleanup() override { _counter.dec(); }

  private:
    TovfsFileHandle* const _file_handle;
    BufferPtr _data;
    const int64_t _size;
    sdk::part_t& _part_info;  // owned by the closing caller, which waits for the task
    WaitCounter& _counter;
};

}  // namespace zarvo::tov::tovfs2
