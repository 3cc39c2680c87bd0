/*
 * Generates deterministic bytes for any (seed, offset) range by mixing the seed with the index of
 * each 8-byte word, so every range can be produced without the bytes before it. pattern_fill
 * writes a range and pattern_mismatch compares data against it in pieces of at most 1 MiB.
 * check_stream drives the check for both a descriptor and a popen pipe, catching read errors,
 * extra bytes and short content. PatternInputStream serves the same bytes as a seekable upload
 * body.
 */
#include "support/pattern_data.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zarvo::tov::test {

namespace {

// Sets the read size and the size of the expected-bytes buffer, so memory use stays fixed whatever
// the content size.
constexpr std::size_t kCheckChunk = 1 << 20;

// Each 8-byte word of the content is a mix of the seed and the word's index, so any range
// can be produced without the bytes before it.
std::uint64_t word_at(std::uint64_t seed, std::uint64_t index) {
    // Arithmetic wraps modulo 2^64; the result depends only on seed and index.
    std::uint64_t z = seed * 0x9E3779B97F4A7C15ULL + index + 0x632BE59BD9B4E019ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Checks `next(buf, n)` (which returns bytes read, 0 at the end, < 0 on error) against the
// content of `seed`, reading up to one byte past `size` to detect extra data.
template <class Next>
std::string check_stream(Next next, std::uint64_t seed, std::uint64_t size) {
    // Each read asks for up to one chunk.
    std::vector<char> buf(kCheckChunk);
    std::uint64_t pos = 0;
    while (true) {
        std::int64_t n = next(buf.data(), buf.size());
        if (n < 0) {
            return "read failed at offset " + std::to_string(pos) + ": " + std::strerror(errno);
        }
        if (n == 0) break;
        const auto got = static_cast<std::uint64_t>(n);
        // Example: with size 10 and reads of 8 then 4 bytes, 12 > 10 is reported as "more than 10
        // bytes (at least 12)".
        if (pos + got > size) {
            return "more than " + std::to_string(size) + " bytes (at least " +
                   std::to_string(pos + got) + ")";
        }
        // Passes the absolute position, so a mismatch is reported as an offset in the whole
        // content.
        std::int64_t bad = pattern_mismatch(seed, pos, buf.data(), got);
        if (bad >= 0) return "content differs at offset " + std::to_string(bad);
        pos += got;
    }
    // Reached at EOF; catches content that ends too early.
    if (pos != size) {
        return "got " + std::to_string(pos) + " bytes, expected " + std::to_string(size);
    }
    return {};
}

}  // namespace

void pattern_fill(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t n) {
    // Example: offset 13 gives word 1 and skip 5, so the first word contributes its bytes 5 to 7,
    // and every later word contributes all 8.
    std::uint64_t index = offset / 8;
    std::size_t skip = offset % 8;
    while (n > 0) {
        std::uint64_t w = word_at(seed, index++);
        char bytes[8];
        // The word's bytes are taken in host byte order.
        std::memcpy(bytes, &w, 8);
        std::size_t take = std::min<std::size_t>(8 - skip, n);
        std::memcpy(out, bytes + skip, take);
        out += take;
        n -= take;
        skip = 0;
    }
}

std::string pattern_bytes(std::uint64_t seed, std::uint64_t offset, std::size_t n) {
    std::string s(n, '\0');
    pattern_fill(seed, offset, s.data(), n);
    return s;
}

std::int64_t pattern_mismatch(std::uint64_t seed, std::uint64_t offset, const char* data,
                              std::size_t n) {
    // The buffer is at most one chunk; with n = 0 the loop never runs and the result is -1.
    std::vector<char> expect(std::min(n, kCheckChunk));
    for (std::size_t done = 0; done < n;) {
        std::size_t len = std::min(n - done, expect.size());
        pattern_fill(seed, offset + done, expect.data(), len);
        // The whole piece is compared with memcmp first; only a piece that differs is scanned byte
        // by byte to find the exact offset.
        if (std::memcmp(expect.data(), data + done, len) != 0) {
            for (std::size_t i = 0; i < len; ++i) {
                if (expect[i] != data[done + i]) {
                    return static_cast<std::int64_t>(offset + done + i);
                }
            }
        }
        done += len;
    }
    return -1;
}

std::string check_pattern_fd(int fd, std::uint64_t seed, std::uint64_t size) {
    return check_stream(
        [fd](char* buf, std::size_t n) -> std::int64_t {
            ssize_t r;
            do {
                r = ::read(fd, buf, n);
            } while (r < 0 && errno == EINTR);
            return r;
        },
        seed, size);
}

std::string check_pattern_file(const std::string& path, std::uint64_t seed, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open " + path + ": " + std::strerror(errno);
    std::string result = check_pattern_fd(fd, seed, size);
    ::close(fd);
    return result;
}

std::string check_pattern_command(const std::string& command, std::uint64_t seed,
                                  std::uint64_t size) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return "popen failed: " + std::string(std::strerror(errno));
    std::string result = check_stream(
        [p](char* buf, std::size_t n) -> std::int64_t {
            std::size_t r = std::fread(buf, 1, n, p);
            // fread returns 0 at both EOF and error; ferror tells the two apart.
            return r == 0 && std::ferror(p) ? -1 : static_cast<std::int64_t>(r);
        },
        seed, size);
    int rc = ::pclose(p);
    // A content error takes precedence. The exit status is reported only when the bytes were right
    // but the command did not exit normally with 0.
    if (result.empty() && (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0)) {
        result = "'" + command + "' exited with status " +
                 std::to_string(rc == -1 ? -1 : WEXITSTATUS(rc));
    }
    return result;
}

int PatternInputStream::seek(std::int64_t pos) {
    // Positions 0 to size are allowed inclusive; seeking to size leaves nothing to read.
    if (pos < 0 || pos > _size) return -1;
    _pos = pos;
    return 0;
}

std::int64_t PatternInputStream::read(char* buf, std::int64_t n) {
    // Bytes left before the end; at or past the end, read returns 0.
    std::int64_t len = std::min(n, _size - _pos);
    if (len <= 0) return 0;
    pattern_fill(_seed, static_cast<std::uint64_t>(_pos), buf, static_cast<std::size_t>(len));
    _pos += len;
    return len;
}

}  // namespace zarvo::tov::test
