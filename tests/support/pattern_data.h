// Deterministic pseudo-random content addressed by offset: large objects are uploaded, read
// back and compared piece by piece without ever being held in memory. Used by end-to-end
// tests from any thread; nothing here keeps shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kucsdk/model/stream.h"

namespace zarvo::tov::test {

// Writes bytes [offset, offset + n) of the content of `seed` into `out`.
void pattern_fill(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n);
std::string pattern_bytes(std::uint64_t seed, std::uint64_t offset, std::size_t n);

// Offset of the first byte of `data` (bytes that claim to start at `offset`) that differs
// from the content of `seed`; -1 when all match.
std::int64_t pattern_mismatch(std::uint64_t seed, std::uint64_t offset, const char* data,
                              std::size_t n);

// Reads `fd` from its current position to the end and checks that it yields exactly the
// `size` bytes of `seed`. Empty on success, else what went wrong.
std::string check_pattern_fd(int fd, std::uint64_t seed, std::uint64_t size);
// The same for a file opened read-only, and for the standard output of a shell command
// (whose exit status must be 0).
std::string check_pattern_file(const std::string& path, std::uint64_t seed, std::uint64_t size);
std::string check_pattern_command(const std::string& command, std::uint64_t seed,
                                  std::uint64_t size);

// Upload body that produces the content of `seed` on the fly; seekable, so retries rewind it.
class PatternInputStream : public sdk::InputStream {
  public:
    PatternInputStream(std::uint64_t seed, std::int64_t size) : _seed(seed), _size(size) {}

    int seek(std::int64_t pos) override;
    std::int64_t tell() const override { return _pos; }
    std::int64_t read(char* buf, std::int64_t n) override;
    std::int64_t get_size() const override { return _size; }

  private:
    const std::uint64_t _seed;
    const std::int64_t _size;
    std::int64_t _pos = 0;
};

}  // namespace zarvo::tov::test
