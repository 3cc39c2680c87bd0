/*
 * Implements the log follower's reads after the mark, a wait that polls for text, and a count of
 * occurrences. Also picks one line out of a text, and replaces a file by writing a temporary
 * beside it and renaming it over.
 */
#include "support/log_watch.h"

#include <cstdio>
#include <fstream>
#include <thread>

namespace zarvo::tov::test {

std::string LogWatch::since_mark() const {
    std::string text = _read();
    // If the log became shorter than the mark, nothing counts as new.
    return _mark < text.size() ? text.substr(_mark) : std::string();
}

std::string line_with(const std::string& text, const std::string& needle) {
    const size_t at = text.find(needle);
    if (at == std::string::npos) return {};
    const size_t start = text.rfind('\n', at);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    // When no newline follows, npos makes the line run to the end of the text.
    return text.substr(begin, text.find('\n', at) - begin);
}

bool LogWatch::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checks at least once even with a zero timeout, then polls every 20 ms.
        if (since_mark().find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int LogWatch::count(const std::string& needle) const {
    const std::string text = since_mark();
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

bool replace_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    // The rename swaps the whole file in one step, so a reader sees either the old text or the
    // new.
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace zarvo::tov::test
