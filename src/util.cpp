/*
 * Two standalone helpers: one ends the process with a message and status 1, one takes the
 * directory part of a path.
 */
#include "util.h"

#include <cstdio>
#include <cstdlib>

namespace zarvo::tov::tovfs2 {

void die_message(std::string_view msg) {
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(1);
}

std::string dir_of_path(const std::string& path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return ".";
    // A path whose only slash leads it, as "/x", gives "/" instead of an empty string.
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

}  // namespace zarvo::tov::tovfs2
