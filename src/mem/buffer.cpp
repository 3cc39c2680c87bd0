/*
 * Implements Buffer, a page-aligned block from posix_memalign released with free, plus a
 * high-water mark _eof of valid bytes. append writes at _eof, put writes at any offset and
 * zero-fills the gap below it, and pad_zero zero-fills up to a target. Each of them refuses or
 * clamps a write past _max_size after logging it. A move hands the block over and leaves the
 * source empty.
 */
#include "mem/buffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log.h"

namespace zarvo::tov::tovfs2 {

namespace {

size_t page_size() {
    // Computed once, on the first call; 4096 is used when sysconf reports no positive value.
    static const size_t kPageSize = [] {
        long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<size_t>(v) : size_t{4096};
    }();
    return kPageSize;
}

Buffer::Clock::rep now_ticks() { return Buffer::Clock::now().time_since_epoch().count(); }

void log_eof_overflow(size_t eof, size_t max) {
    LOG_ERROR("ASSERT FAILED: eof <= _max_size -- eof={} max={}", eof, max);
}

}  // namespace

Buffer::Buffer(size_t size) : _atime(now_ticks()) {
    // With size 0, _data stays null and _max_size stays 0, so every later write is refused.
    if (size == 0) return;
    void* mem = nullptr;
    // posix_memalign returns its error code instead of setting errno, hence strerror(rc).
    int rc = posix_memalign(&mem, page_size(), size);
    if (rc != 0) {
        LOG_ERROR("posix_memalign failed size={} err={}", size, strerror(rc));
        throw std::bad_alloc();
    }
    _data = static_cast<char*>(mem);
    _max_size = size;
}

Buffer::~Buffer() { free(_data); }

Buffer::Buffer(Buffer&& other) noexcept
    : _data(other._data),
      _eof(other._eof),
      _max_size(other._max_size),
      _atime(other._atime.load(std::memory_order_relaxed)) {
    other._data = nullptr;
    other._eof = 0;
    other._max_size = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    // Without this check, a self-move would free the block and then keep the freed pointer.
    if (this == &other) return *this;
    free(_data);
    _data = other._data;
    _eof = other._eof;
    _max_size = other._max_size;
    _atime.store(other._atime.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other._data = nullptr;
    other._eof = 0;
    other._max_size = 0;
    return *this;
}

Buffer::Clock::time_point Buffer::atime() const {
    return Clock::time_point(Clock::duration(_atime.load(std::memory_order_relaxed)));
}

void Buffer::update_atime() { _atime.store(now_ticks(), std::memory_order_relaxed); }

void Buffer::update_eof(size_t eof) {
    if (eof > _max_size) {
        log_eof_overflow(eof, _max_size);
        eof = _max_size;
    }
    if (eof < _eof) {
        LOG_WARN("eof went backwards: new={} old={}", eof, _eof);
        return;
    }
    _eof = eof;
}

void Buffer::force_eof(size_t eof) {
    if (eof > _max_size) {
        log_eof_overflow(eof, _max_size);
        eof = _max_size;
    }
    _eof = eof;
}

void Buffer::append(const char* src, size_t size) {
    // Written as a subtraction so it cannot wrap: with max 4096, eof 4000 and size 200, 96 < 200
    // and the append is refused.
    if (_max_size - _eof < size) {
        LOG_ERROR("ASSERT FAILED: false -- buffer overflow: eof={} size={} max={}", _eof, size,
                  _max_size);
        return;
    }
    if (size > 0) memcpy(_data + _eof, src, size);
    _eof += size;
}

void Buffer::put(const char* src, size_t size, size_t offset) {
    // Written so that offset + size cannot wrap around.
    if (offset > _max_size || size > _max_size - offset) {
        LOG_ERROR("ASSERT FAILED: false -- buffer put overflow: offset={} size={} max={}", offset,
                  size, _max_size);
        return;
    }
    // With eof 10, offset 100 and size 20, bytes 10..99 are zeroed, 100..119 are copied and eof
    // becomes 120.
    if (_eof < offset) memset(_data + _eof, 0, offset - _eof);
    if (size > 0) memcpy(_data + offset, src, size);
    if (offset + size > _eof) _eof = offset + size;
}

void Buffer::pad_zero(size_t target) {
    if (_eof >= target) return;
    if (target > _max_size) {
        LOG_ERROR("ASSERT FAILED: false -- buffer pad_zero overflow: target={} max={}", target,
                  _max_size);
        // With eof 4000, target 5000 and max 4096, only 96 bytes are padded.
        target = _max_size;
        if (_eof >= target) return;
    }
    memset(_data + _eof, 0, target - _eof);
    _eof = target;
}

}  // namespace zarvo::tov::tovfs2
