/*
 * Runs the background fetches of a file handle. ReadTask loads one block of cfg._block_size bytes,
 * from the disk cache when it has it or else from the object, and installs it in the handle's read
 * cache, or drops the block and lets readers go direct. GetTask reads one exact range into a
 * buffer and reports success through result(). Both re-read under the inode's current key when a
 * read gets -ENOENT and the key has changed meanwhile. They skip reading altogether once the
 * inode's object was taken.
 */
#include "data/read_task.h"

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "config/cfg.h"
#include "data/data_cache.h"

namespace zarvo::tov::tovfs2 {

ReadTask::ReadTask(std::shared_ptr<TovfsFileHandle> file_handle, BufferPtr data,
                   int64_t part_num)
    : Task(file_handle->ino()),
      _file_handle(std::move(file_handle)),
      _data(std::move(data)),
      _part_num(part_num) {}

// The handle's counter is raised before the task runs and lowered last in cleanup, which keeps the
// handle alive while the task uses it.
void ReadTask::do_self_prepare() { _file_handle->counter().inc(); }

void ReadTask::do_self_cleanup() {
    // The buffer goes back to the read pool, and waiters on the handle are woken, before the
    // counter is lowered.
    _file_handle->read_pool()->release(_data, ino());
    _file_handle->notify_task_done();
    // Last: once the counter drops, a closing handle may be destroyed.
    _file_handle->counter().dec();
}

// A cancelled task only returns its buffer: there is no notify and no counter change here.
void ReadTask::do_self_cancel() { _file_handle->read_pool()->release(_data, ino()); }

void ReadTask::process_impl() {
    auto inode = _file_handle->get_inode();
    if (!inode) {
        LOG_WARN("read task inode is null ino={} part_num={}", ino(), _part_num);
        _file_handle->set_read_errno(-EIO);
        // A reader may be waiting for this block; let it read directly.
        _file_handle->release_read_buffer(_part_num, true);
        return;
    }
    std::string key = inode->get_key();
    if (int err = _file_handle->get_read_errno(); err != 0) {
        LOG_WARN("read task key={} part_num={} err={}", key, _part_num, std::strerror(-err));
        _file_handle->release_read_buffer(_part_num, true);
        return;
    }
    LOG_DEBUG("read task key={} part_num={}", key, _part_num);

    const int64_t block = cfg._block_size;
    // Blocks count from 1, so block 3 with a 4 MiB block size starts at 8 MiB.
    const int64_t offset = (_part_num - 1) * block;
    DiskCache::Fill fill;
    // A disk-cache hit installs the block without any object read.
    if (_file_handle->disk_cache() && _file_handle->disk_load(_part_num, *_data, &fill)) {
        _file_handle->update_read_buffer(_part_num, _data);
        return;
    }
    ObjectMetaData meta;
    std::string read_key = key;
    // The starting value is what a task gets when the loop never runs because the inode's object
    // was taken.
    int rc = kObjectTaken;
    // At most kMaxKeyRefetchRounds reads. Only -ENOENT with a key that has since changed leads to
    // another round; any other result, or an unchanged key, ends the loop.
    for (int round = 0; !inode->object_taken() && round < kMaxKeyRefetchRounds; ++round) {
        rc = _file_handle->tov_ops()->get_obj_range(read_key, _data->data(), offset, block, &meta);
        if (rc != -ENOENT) break;
        std::string new_key = inode->get_key();
        if (new_key == read_key) break;
        LOG_WARN("read task key renamed, retry: old_key={} new_key={} part_num={}", read_key,
                 new_key, _part_num);
        read_key = std::move(new_key);
    }

    if (rc >= 0) {
        // Only blocks of the version the cache holds may be installed.
        if (_file_handle->check_read_meta(meta)) {
            // rc is the byte count read, which may be short for the file's last block; it becomes
            // the buffer's length.
            _data->update_eof(static_cast<size_t>(rc));
            // Readers get the block first; the reference keeps it while the disk cache writes it.
            const BufferPtr kept = _data;
            _file_handle->update_read_buffer(_part_num, _data);
            _file_handle->disk_keep(read_key, meta, _part_num, kept->data(), rc, &fill);
        } else {
            // The meta does not match the cached version, so the fetched bytes are discarded.
            _file_handle->release_read_buffer(_part_num, true);
        }
        return;
    }
    LOG_ERROR("read task get object range failed key={} part_num={} offset={} length={}", read_key,
              _part_num, offset, block);
    // A timeout only drops the block, so that a later read tries again.
    if (rc != -ETIMEDOUT) _file_handle->set_read_errno(rc);
    _file_handle->release_read_buffer(_part_num, true);
}

GetTask::GetTask(std::shared_ptr<TovfsFileHandle> file_handle, BufferPtr data, int64_t offset,
                 int64_t size, WaitCounter& counter)
    : Task(file_handle->ino()),
      _file_handle(std::move(file_handle)),
      _data(std::move(data)),
      _offset(offset),
      _size(size),
      _counter(counter) {}

void GetTask::process_impl() {
    auto inode = _file_handle->get_inode();
    if (!inode) {
        LOG_WARN("get task inode is null ino={} offset={} size={}", ino(), _offset, _size);
        // _result keeps its initial -EIO, so the load sees a failure.
        return;
    }
    std::string key = inode->get_key();
    LOG_DEBUG("get task key={} offset={} size={}", key, _offset, _size);
    int rc = kObjectTaken;
    for (int round = 0; !inode->object_taken() && round < kMaxKeyRefetchRounds; ++round) {
        // Unlike ReadTask, no meta is requested and no disk cache is consulted.
        rc = _file_handle->tov_ops()->get_obj_range(key, _data->data(), _offset, _size, nullptr);
        if (rc != -ENOENT) break;
        std::string new_key = inode->get_key();
        if (new_key == key) break;
        LOG_WARN("get task key renamed, retry: old_key={} new_key={} offset={} size={}", key,
                 new_key, _offset, _size);
        key = std::move(new_key);
    }
    // Only a read of exactly _size bytes counts as success.
    if (rc == _size) {
        _data->update_eof(static_cast<size_t>(rc));
        _result = 0;
        return;
    }
    if (rc >= 0) {
        // The object is shorter than the file: it changed behind this mount.
        LOG_WARN("get task got {} bytes of {} key={} offset={}", rc, _size, key, _offset);
        // _result stays -EIO; the handle's error is left unset.
        return;
    }
    LOG_WARN("get task get object range failed key={} offset={} length={}", key, _offset, _size);
    _result = rc;
}

}  // namespace zarvo::tov::tovfs2
