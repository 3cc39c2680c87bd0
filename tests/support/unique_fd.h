// A file descriptor closed when the object dies, so that a failed assertion in a test never
// leaves a descriptor open on a mount that the fixture is about to unmount.
// Owned by one test thread.
#pragma once

#include <unistd.h>

namespace zarvo::tov::test {

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : _fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : _fd(other._fd) { other._fd = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            _fd = other._fd;
            other._fd = -1;
        }
        return *this;
    }

    int get() const { return _fd; }
    bool ok() const { return _fd >= 0; }
    // Closes now; returns close(2)'s result (0 when nothing was open).
    int reset() {
        int rc = _fd >= 0 ? ::close(_fd) : 0;
        _fd = -1;
        return rc;
    }

  private:
    int _fd;
};

}  // namespace zarvo::tov::test
