// The append writer of a file handle (appendable objects). Every handle owns one; request threads
// call it before reading (so that readers see earlier appends) and at close.
//
// This is the writer's read-side surface only: the buffered append path (write, AppendTask,
// the expiry timer) is not built yet, so nothing is ever buffered here, flush has nothing to
// send and pending_size is always 0.
#pragma once

#include <cstdint>

namespace zarvo::tov::tovfs2 {

class TovfsFileHandle;

class OpsAppend {
  public:
    OpsAppend(TovfsFileHandle* host, int64_t initial_committed_size)
        : _host(host), _committed_size(initial_committed_size) {}
    virtual ~OpsAppend() = default;
    OpsAppend(const OpsAppend&) = delete;
    OpsAppend& operator=(const OpsAppend&) = delete;

    // The host's error after all buffered data was appended; nothing is buffered yet.
    int flush() { return 0; }
    // Bytes accepted but not yet confirmed by the store.
    int64_t pending_size() const { return 0; }
    int64_t committed_size() const { return _committed_size; }
    // Returns the writer's buffers to the append pool; it holds none yet.
    void release() {}

  private:
    TovfsFileHandle* _host;   // the owning handle, outlives the writer
    int64_t _committed_size;  // object length confirmed by the store
};

}  // namespace zarvo::tov::tovfs2
