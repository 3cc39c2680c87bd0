// The interface of a file handle's part writer: stages the writes of one file as multipart-upload
// parts and hands full parts to WriteTasks. The handle calls it from request threads (write,
// flush, close); the write flush timer thread calls try_expire_buffers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/write_wait.h"
#include "mem/buffer.h"

namespace zarvo::tov::tovfs2 {

class OpsWrite {
  public:
    virtual ~OpsWrite() = default;

    // Bytes written or a negative errno. With `wait`, stops instead of waiting for memory or
    // room, returns the bytes written so far and says why.
    virtual int64_t write(const char* buf, size_t size, off_t offset, WriteWait* wait) = 0;
    // Submits the parts holding data; the host's error afterwards.
    virtual int flush() = 0;
    // At close: fills holes and submits every remaining part.
    virtual int flush_final() = 0;
    // Returns every buffer to the write pool and forgets all parts.
    virtual void release() = 0;
    virtual void try_expire_buffers(int flush_interval_ms) = 0;
    virtual int64_t logical_file_size() const = 0;
    virtual bool is_active() const = 0;
    // Takes over a memory image (the vector is emptied).
    virtual int import_memory_file(std::vector<BufferPtr>& memory_file, int64_t file_size) = 0;
    // The single unsubmitted part and its length, or null.
    virtual BufferPtr get_single_part_data(int64_t& size) = 0;
    virtual int max_part_num() const = 0;
    virtual size_t pending_buffer_count() const = 0;
};

}  // namespace zarvo::tov::tovfs2
