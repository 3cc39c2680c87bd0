// A page-aligned block of file data of fixed capacity, shared by BufferPtr
// between the pools, file handles, tasks and in-flight read replies. A Buffer
// has no lock: whoever holds it serialises access (normally the file handle's
// mutex); only the last-use time may be read concurrently by the collector.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace zarvo::tov::tovfs2 {

class Buffer {
  public:
    using Clock = std::chrono::steady_clock;

    // Allocates `size` bytes aligned to the page size; throws std::bad_alloc
    // (after logging) when the allocation fails. Size 0 allocates nothing.
    explicit Buffer(size_t size);
    ~Buffer();

    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    char* data() { return _data; }
    const char* data() const { return _data; }
    size_t eof() const { return _eof; }
    size_t max_size() const { return _max_size; }
    Clock::time_point atime() const;

    void reset_eof() { _eof = 0; }
    void update_atime();

    // Raises the high-water mark; a smaller value is logged and ignored.
    // A value above the capacity is logged and clamped to it.
    void update_eof(size_t eof);
    // Sets the high-water mark, which may go down; clamped like update_eof.
    void force_eof(size_t eof);
    // Copies `size` bytes to the end of the valid bytes; refused (and logged)
    // when they do not fit.
    void append(const char* src, size_t size);
    // Copies `size` bytes to `offset`, zero-filling any gap above the valid
    // bytes; refused (and logged) when offset + size exceeds the capacity.
    void put(const char* src, size_t size, size_t offset);
    // Zero-fills from the valid bytes up to `target` (clamped to the capacity).
    void pad_zero(size_t target);

  private:
    char* _data = nullptr;
    size_t _eof = 0;
    size_t _max_size = 0;
    // Steady-clock ticks of the last use; atomic because the read-cache
    // collector compares it while request threads add the buffer to replies.
    std::atomic<Clock::rep> _atime{0};
};

using BufferPtr = std::shared_ptr<Buffer>;

}  // namespace zarvo::tov::tovfs2
