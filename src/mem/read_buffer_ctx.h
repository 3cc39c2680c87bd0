// The pieces of one FUSE read reply: up to three memory ranges pointing into
// cache buffers (kept alive by _buffers until the reply is sent), and an
// optional scratch buffer for replies assembled by copying. Built and used on
// the requesting thread only; the FUSE layer turns the pieces into its reply.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "mem/buffer.h"

namespace zarvo::tov::tovfs2 {

constexpr size_t kMaxFuseBufCount = 3;

struct ReadPiece {
    const char* mem = nullptr;
    size_t size = 0;
};

class ReadBufferCtx {
  public:
    ReadBufferCtx() = default;
    ReadBufferCtx(const ReadBufferCtx&) = delete;
    ReadBufferCtx& operator=(const ReadBufferCtx&) = delete;

    // Adds `size` bytes at `ptr` (inside `buffer`) as the next piece and keeps
    // the buffer alive; marks the buffer used now. A fourth piece is logged
    // and dropped.
    void add_buffer(const BufferPtr& buffer, const char* ptr, size_t size);

    size_t count() const { return _count; }
    const ReadPiece& piece(size_t i) const { return _pieces[i]; }
    // Sum of the sizes of all pieces.
    size_t total_size() const;
    // Scratch buffer from the work pool; the read operation returns it there.
    BufferPtr& ext_buffer() { return _ext_buffer; }

  private:
    std::vector<BufferPtr> _buffers;
    BufferPtr _ext_buffer;
    std::array<ReadPiece, kMaxFuseBufCount> _pieces{};
    size_t _count = 0;
};

}  // namespace zarvo::tov::tovfs2
