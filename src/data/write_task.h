// Background part uploads of a file handle: WriteTask uploads one staged part of a multipart
// upload; PutTask uploads one part of a memory image at close. Queued by request threads, run by
// task workers or by the closing or writing thread of the same file, whichever comes first.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "data/write_wait.h"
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
    WriteTask(std::shared_ptr<TovfsFileHandle> file_handle, BufferPtr data, int part_num,
              int64_t file_version);

    TaskType task_type() const override { return TASK_TYPE_WRITE; }
    const char* task_type_str() const override { return "WriteTask"; }

  protected:
    void process_impl() override;
    void drop_handle() override { _file_handle.reset(); }
    void do_self_prepare() override;
    void do_self_cleanup() override;
    void do_self_cancel() override;

  private:
    std::shared_ptr<TovfsFileHandle> _file_handle;  // kept alive until the task is done
    BufferPtr _data;
    const int _part_num;
    const int64_t _file_version;
    UploadInFlight _in_flight;  // until the buffer is back in the pool
};

class PutTask : public Task {
  public:
    // Uploads `size` bytes of `data` as part (*parts)[index].part_number and stores the entity
    // tag there; counter counts the close's running uploads. The list is shared with the close
    // that waits for it.
    PutTask(std::shared_ptr<TovfsFileHandle> file_handle, BufferPtr data, int64_t size,
            std::shared_ptr<std::vector<sdk::part_t>> parts, size_t index, WaitCounter& counter);

    TaskType task_type() const override { return TASK_TYPE_WRITE; }
    const char* task_type_str() const override { return "PutTask"; }

  protected:
    void process_impl() override;
    void drop_handle() override { _file_handle.reset(); }
    void do_self_prepare() override { _counter.inc(); }
    void do_self_cleanup() override {
        _in_flight.end();
        _counter.dec();
    }
    void do_self_cancel() override { _in_flight.end(); }

  private:
    std::shared_ptr<TovfsFileHandle> _file_handle;  // kept alive until the task is done
    BufferPtr _data;
    const int64_t _size;
    const std::shared_ptr<std::vector<sdk::part_t>> _parts;
    const size_t _index;
    WaitCounter& _counter;  // the handle's
    UploadInFlight _in_flight;
};

}  // namespace zarvo::tov::tovfs2
