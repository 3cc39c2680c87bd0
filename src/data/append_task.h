// AppendTask: one append request of a file's append writer (the buffer handed over by
// OpsAppend::swap_and_submit). Queued as urgent on the task manager, run by a task worker; the
// writer waits for it before the next one, so appends of a file never overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mem/buffer.h"
#include "sched/task.h"

namespace zarvo::tov::tovfs2 {

class OpsAppend;
class TovfsFileHandle;

class AppendTask : public Task {
  public:
    // owner: the file handle the writer belongs to, kept alive (and with it the writer) until
    // the task is done.
    AppendTask(std::shared_ptr<TovfsFileHandle> owner, OpsAppend* ops, BufferPtr submit_buf,
               int64_t submit_offset, std::string key);

    TaskType task_type() const override { return TASK_TYPE_WRITE; }
    const char* task_type_str() const override { return "AppendTask"; }

  protected:
    void process_impl() override;
    void drop_handle() override { _owner.reset(); }
    void do_self_cleanup() override;
    void do_self_cancel() override;

  private:
    std::shared_ptr<TovfsFileHandle> _owner;
    OpsAppend* const _ops;  // owned by _owner
    BufferPtr _submit_buf;
    const int64_t _submit_offset;
    const std::string _key;
};

}  // namespace zarvo::tov::tovfs2
