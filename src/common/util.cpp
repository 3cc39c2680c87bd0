/*
 * Holds the process-exit helper behind `die` and two string helpers that only read their input.
 * parse_int10 accepts whole-text base-10 ints only, and dir_of_path splits a path at its last
 * slash.
 */
#include "common/util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace zarvo::tov::tovfs2 {

void die_message(std::string_view msg) {
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(1);
}

bool parse_int10(const std::string& text, int* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // strtol skips leading whitespace, so " 7" is accepted, but "12x" stops at 'x' and is refused.
    // A long that is out of int range is refused even when strtol itself did not overflow.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

std::string dir_of_path(const std::string& path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    // "a/b/c" gives "a/b", "/x" gives "/", "x" gives ".", and "a/" gives "a".
    return path.substr(0, pos);
}

}  // namespace zarvo::tov::tovfs2
