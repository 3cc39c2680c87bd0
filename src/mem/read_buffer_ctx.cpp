/*
 * Collects reply pieces in a fixed array and holds a reference to each piece's buffer, so the
 * memory stays valid until the reply is sent.
 */
#include "mem/read_buffer_ctx.h"

#include "common/log.h"

namespace zarvo::tov::tovfs2 {

void ReadBufferCtx::add_buffer(const BufferPtr& buffer, const char* ptr, size_t size) {
    if (_count >= kMaxFuseBufCount) {
        LOG_ERROR("ASSERT FAILED: _bufvec._bufvec.count < MAX_FUSE_BUF_COUNT -- count={} max={}",
                  _count, kMaxFuseBufCount);
        return;
    }
    _buffers.push_back(buffer);
    // A null buffer is still stored and its piece recorded; only the atime update is skipped.
    if (buffer) buffer->update_atime();
    _pieces[_count] = ReadPiece{ptr, size};
    ++_count;
}

size_t ReadBufferCtx::total_size() const {
    size_t total = 0;
    for (size_t i = 0; i < _count; ++i) total += _pieces[i].size;
    return total;
}

}  // namespace zarvo::tov::tovfs2
