/*
 * Uploads parts of a multipart upload. A WriteTask sends one windowed part buffer and records its
 * etag on the handle under the file version captured when the task was made. A PutTask sends _size
 * bytes of a buffer as the part at _index in a shared parts vector and writes the etag into that
 * slot. Both do nothing once the handle already has an error, and both set the handle's error when
 * the upload fails, so later tasks of the file skip their upload.
 */
#include "data/write_task.h"

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "data/data_cache.h"

namespace zarvo::tov::tovfs2 {

WriteTask::WriteTask(std::shared_ptr<TovfsFileHandle> file_handle, BufferPtr data, int part_num,
                     int64_t file_version)
    : Task(file_handle->ino()),
      _file_handle(std::move(file_handle)),
      _data(std::move(data)),
      _part_num(part_num),
      _file_version(file_version) {}

// Raised before running and lowered last in cleanup, so the handle outlives the task's use of it.
void WriteTask::do_self_prepare() { _file_handle->counter().inc(); }

void WriteTask::do_self_cleanup() {
    // The buffer returns to the write pool whether or not the upload succeeded.
    _file_handle->write_pool()->release(_data, ino());
    _in_flight.end();
    _file_handle->notify_task_done();
    // Last: once the counter drops, a closing handle may be destroyed.
    _file_handle->counter().dec();
}

// A cancel, such as when dispatch fails to start the upload, returns the buffer without notifying
// waiters or touching the counter.
void WriteTask::do_self_cancel() {
    _file_handle->write_pool()->release(_data, ino());
    _in_flight.end();
}

void WriteTask::process_impl() {
    auto inode = _file_handle->get_inode();
    if (!inode) {
        LOG_WARN("write task inode is null ino={} part_num={}", ino(), _part_num);
        _file_handle->set_errno(-EIO);
        return;
    }
    const std::string key = inode->get_key();
    // An earlier failure of any part makes the rest of the file's parts skip their upload; cleanup
    // still frees each buffer.
    if (int err = _file_handle->get_errno(); err != 0) {
        LOG_WARN("write task key={} part_num={} err={}", key, _part_num, std::strerror(-err));
        return;
    }
    auto [upload_key, upload_id] = _file_handle->upload_target();
    std::string etag;
    // eof() is the buffer's length: a full part when the writer padded it, shorter only for the
    // final part.
    int rc = _file_handle->tov_ops()->client()->upload_part(upload_key, upload_id, _part_num,
                                                            _data->data(), _data->eof(), &etag);
    if (rc == 0) {
        // The etag is tagged with the version captured at creation, not the handle's current one.
        _file_handle->record_part_etag(_file_version, _part_num, etag);
        return;
    }
    LOG_WARN("write task upload part failed key={} part_num={} err={} ({})", upload_key, _part_num,
             rc, std::strerror(-rc));
    _file_handle->set_errno(rc);
}

PutTask::PutTask(std::shared_ptr<TovfsFileHandle> file_handle, BufferPtr data, int64_t size,
                 std::shared_ptr<std::vector<sdk::part_t>> parts, size_t index,
                 WaitCounter& counter)
    : Task(file_handle->ino()),
      _file_handle(std::move(file_handle)),
      _data(std::move(data)),
      _size(size),
      _parts(std::move(parts)),
      _index(index),
      _counter(counter) {}

void PutTask::process_impl() {
    // Each PutTask owns one slot of the shared vector, so tasks of one load fill distinct entries.
    sdk::part_t& part_info = (*_parts)[_index];
    auto inode = _file_handle->get_inode();
    if (!inode) {
        LOG_WARN("put task inode is null ino={} part_num={}", ino(), part_info.part_number);
        _file_handle->set_errno(-EIO);
        return;
    }
    const std::string key = inode->get_key();
    if (int err = _file_handle->get_errno(); err != 0) {
        LOG_WARN("put task key={} part_num={} err={}", key, part_info.part_number,
                 std::strerror(-err));
        return;
    }
    auto [upload_key, upload_id] = _file_handle->upload_target();
    std::string etag;
    // The length comes from _size, not from the buffer's eof().
    int rc = _file_handle->tov_ops()->client()->upload_part(
        upload_key, upload_id, part_info.part_number, _data->data(), _size, &etag);
    if (rc == 0) {
        // The etag is stored in the shared vector for whoever completes the upload from it.
        part_info.etag = etag;
        return;
    }
    LOG_WARN("put task upload part failed key={} part_num={}", upload_key, part_info.part_number);
    _file_handle->set_errno(rc);
}

}  // namespace zarvo::tov::tovfs2
