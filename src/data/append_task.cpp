/*
 * Runs one append request of a file's append writer on a task worker. process_impl sends the
 * handed-over buffer through OpsAppend. Cleanup and cancel both drop the buffer, then report to
 * the writer through separate callbacks.
 */
#include "data/append_task.h"

#include <utility>

#include "data/data_cache.h"
#include "data/ops_append.h"

namespace zarvo::tov::tovfs2 {

AppendTask::AppendTask(std::shared_ptr<TovfsFileHandle> owner, OpsAppend* ops, BufferPtr submit_buf,
                       int64_t submit_offset, std::string key)
    : Task(owner->ino()),
      _owner(std::move(owner)),
      _ops(ops),
      _submit_buf(std::move(submit_buf)),
      _submit_offset(submit_offset),
      _key(std::move(key)) {}

void AppendTask::process_impl() {
    int64_t offset = _submit_offset;
    // A failure is on the host already; the committed size only follows confirmations.
    if (_ops->do_flush(_key, _submit_buf->data(), _submit_buf->eof(), offset) == 0) {
        // Only a flush that returned 0 reaches on_flush_complete.
        _ops->on_flush_complete(offset);
    }
}

void AppendTask::do_self_cleanup() {
    // The buffer goes back before the writer hears the task ended.
    _submit_buf.reset();
    _ops->on_flush_task_done();
}

void AppendTask::do_self_cancel() {
    _submit_buf.reset();
    _ops->on_flush_cancel();
}

}  // namespace zarvo::tov::tovfs2
