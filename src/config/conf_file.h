// The "key = value" line syntax shared by the hot-loading file and the credentials file:
// blank lines, "[section]" markers and "#" comments are skipped, the first "=" splits a
// line, later lines override earlier ones. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

namespace zarvo::tov::tovfs2 {

struct ConfLine {
    enum Kind { kBlank, kMarker, kComment, kNoEquals, kPair };
    Kind kind = kBlank;
    std::string text;   // the line, trimmed
    std::string key;    // kPair: trimmed text before the first "="
    std::string value;  // kPair: trimmed text after it (may be empty)
};

ConfLine parse_conf_line(const std::string& raw);

// Reads the lines of `path` into `lines`. False when the file cannot be opened or read (a
// directory, say), with errno telling why.
bool read_conf_file(const std::string& path, std::vector<std::string>* lines);

// The key/value lines of `lines` in order. Markers and comments are logged at DEBUG; a line
// without "=" at WARN when `warn_no_equals` is set, else at DEBUG.
std::vector<ConfLine> conf_pairs(const std::vector<std::string>& lines, bool warn_no_equals);

}  // namespace zarvo::tov::tovfs2
