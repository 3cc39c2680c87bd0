/*
 * Input and output streams over memory, a std::string and file descriptors, all keeping a position
 * _pos relative to their start. Memory streams have a fixed size and clamp reads and writes to it.
 * The string stream grows its string as needed. File streams use pread and pwrite at _start +
 * _pos, so the descriptor's own offset is never relied on, and they keep the last errno for
 * last_error_msg.
 */
#include "kucsdk/model/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zarvo::tov::sdk {

MemoryInputStream::MemoryInputStream(const char* data, int64_t size)
    : _data(data), _size(data == nullptr ? 0 : std::max<int64_t>(size, 0)) {}

MemoryInputStream::MemoryInputStream(std::string content)
    : _owned(std::move(content)),
      _data(_owned.data()),
      _size(static_cast<int64_t>(_owned.size())) {}

int MemoryInputStream::seek(int64_t pos) {
    // pos == _size is allowed and leaves the stream at its end.
    if (pos < 0 || pos > _size) return -1;
    _pos = pos;
    return 0;
}

int64_t MemoryInputStream::read(char* buf, int64_t n) {
    if (n <= 0) return 0;
    int64_t count = std::min(n, _size - _pos);
    if (count <= 0) return 0;
    std::memcpy(buf, _data + _pos, static_cast<size_t>(count));
    _pos += count;
    return count;
}

int64_t MemoryInputStream::read(int64_t n, std::string* out) {
    if (out == nullptr) return -1;
    // A negative n or a position at the end assigns an empty string and returns 0.
    int64_t count = std::max<int64_t>(0, std::min(n, _size - _pos));
    out->assign(_data + _pos, static_cast<size_t>(count));
    _pos += count;
    return count;
}

int MemoryOutputStream::seek(int64_t pos) {
    if (pos < 0 || pos > _size) return -1;
    _pos = pos;
    return 0;
}

int64_t MemoryOutputStream::write(const char* buf, int64_t n) {
    if (n <= 0) return 0;
    // A short write is silent: size 10, pos 8, n 5 copies 2 bytes and returns 2.
    int64_t count = std::min(n, _size - _pos);
    if (count <= 0) return 0;
    std::memcpy(_data + _pos, buf, static_cast<size_t>(count));
    _pos += count;
    return count;
}

int StringOutputStream::seek(int64_t pos) {
    if (pos < 0) return -1;
    // Seeking past the end zero-fills the gap, so a later write leaves no undefined bytes.
    if (static_cast<uint64_t>(pos) > _out->size()) _out->resize(static_cast<size_t>(pos), '\0');
    _pos = pos;
    return 0;
}

int64_t StringOutputStream::write(const char* buf, int64_t n) {
    if (n <= 0) return 0;
    const size_t pos = static_cast<size_t>(_pos);
    const size_t len = static_cast<size_t>(n);
    if (pos == _out->size()) {
        _out->append(buf, len);
    } else {
        // Overwrite that runs past the end grows the string: size 10, pos 8, n 5 resizes to 13 and
        // copies all 5 bytes.
        if (pos + len > _out->size()) _out->resize(pos + len);
        std::memcpy(_out->data() + pos, buf, len);
    }
    _pos += n;
    return n;
}

int StringOutputStream::reserve(int64_t total) {
    if (total < 0) return -1;
    _out->reserve(static_cast<size_t>(total));
    return 0;
}

int StringOutputStream::truncate(int64_t pos) {
    if (pos < 0) return -1;
    // The position moves to the cut, so the next write appends there.
    _out->resize(static_cast<size_t>(pos));
    _pos = pos;
    return 0;
}

FileInputStream::FileInputStream(int fd, int64_t start, int64_t size)
    : _fd(fd), _start(std::max<int64_t>(start, 0)), _size(size) {
    // A negative size means up to end of file: a 100-byte file with start 30 gives size 70. If
    // lseek fails, the size is 0 and errno is kept.
    if (_size < 0) {
        off_t end = ::lseek(_fd, 0, SEEK_END);
        _size = end < 0 ? 0 : std::max<int64_t>(0, end - _start);
        if (end < 0) _errno = errno;
    }
}

std::string FileInputStream::last_error_msg() const {
    return _errno == 0 ? "" : std::strerror(_errno);
}

int FileInputStream::seek(int64_t pos) {
    if (pos < 0 || pos > _size) return -1;
    _pos = pos;
    return 0;
}

int64_t FileInputStream::read(char* buf, int64_t n) {
    int64_t count = std::min(n, _size - _pos);
    if (count <= 0) return 0;
    ssize_t got;
    do {
        // pread may return fewer bytes than asked; callers loop until it returns 0.
        got = ::pread(_fd, buf, static_cast<size_t>(count), _start + _pos);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        _errno = errno;
        return -1;
    }
    _pos += got;
    return got;
}

int64_t FileInputStream::read(int64_t n, std::string* out) {
    if (out == nullptr) return -1;
    out->resize(static_cast<size_t>(std::max<int64_t>(0, std::min(n, _size - _pos))));
    int64_t got = read(out->data(), static_cast<int64_t>(out->size()));
    // On failure the string ends empty and -1 is returned.
    out->resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    return got;
}

std::string FileOutputStream::last_error_msg() const {
    return _errno == 0 ? "" : std::strerror(_errno);
}

int FileOutputStream::seek(int64_t pos) {
    if (pos < 0) return -1;
    _pos = pos;
    return 0;
}

int64_t FileOutputStream::write(const char* buf, int64_t n) {
    int64_t done = 0;
    // Loops over short writes; on an error other than EINTR it stops and returns the bytes written
    // so far.
    while (done < n) {
        ssize_t put =
            ::pwrite(_fd, buf + done, static_cast<size_t>(n - done), _start + _pos + done);
        if (put < 0) {
            if (errno == EINTR) continue;
            _errno = errno;
            break;
        }
        done += put;
    }
    _pos += done;
    return done;
}

int FileOutputStream::truncate(int64_t pos) {
    if (pos < 0) return -1;
    // The file is cut at _start + pos, so a stream starting at offset 30 truncated to 0 leaves a
    // 30-byte file.
    if (::ftruncate(_fd, _start + pos) != 0) {
        _errno = errno;
        return -1;
    }
    _pos = pos;
    return 0;
}

}  // namespace zarvo::tov::sdk
