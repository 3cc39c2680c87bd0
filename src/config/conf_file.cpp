/*
 * Turns configuration text into classified lines. read_conf_file appends a file's raw lines to the
 * caller's vector. conf_pairs then runs each raw line through parse_conf_line, logs markers,
 * comments and lines without "=", and returns only the key/value lines in their original order.
 * Letting later keys override earlier ones is left to the caller.
 */
#include "config/conf_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "kucsdk/util/string_util.h"

namespace zarvo::tov::tovfs2 {

using sdk::StringUtil;

ConfLine parse_conf_line(const std::string& raw) {
    ConfLine line;
    line.text = StringUtil::trim(raw);
    if (line.text.empty()) return line;
    // The first character alone decides, before any "=" search, so "# a=b" is a comment and "[x"
    // is a marker.
    if (line.text[0] == '[') {
        line.kind = ConfLine::kMarker;
    } else if (line.text[0] == '#') {
        line.kind = ConfLine::kComment;
    } else if (auto eq = line.text.find('='); eq == std::string::npos) {
        line.kind = ConfLine::kNoEquals;
    } else {
        line.kind = ConfLine::kPair;
        // Only the first "=" splits the line: " a = b=c " gives key "a" and value "b=c".
        line.key = StringUtil::trim(line.text.substr(0, eq));
        line.value = StringUtil::trim(line.text.substr(eq + 1));
    }
    return line;
}

bool read_conf_file(const std::string& path, std::vector<std::string>* lines) {
    FILE* fp = std::fopen(path.c_str(), "r");
    if (fp == nullptr) return false;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    errno = 0;
    while ((n = ::getline(&buf, &cap, fp)) >= 0) lines->emplace_back(buf, static_cast<size_t>(n));
    // Saved before free and fclose can change errno. EIO stands in when the stream failed without
    // setting errno. Lines read before a failure stay in lines.
    const int read_errno = errno;
    const bool failed = std::ferror(fp) != 0;
    std::free(buf);
    std::fclose(fp);
    if (failed) {
        errno = read_errno != 0 ? read_errno : EIO;
        return false;
    }
    return true;
}

std::vector<ConfLine> conf_pairs(const std::vector<std::string>& lines, bool warn_no_equals) {
    std::vector<ConfLine> pairs;
    for (const auto& raw : lines) {
        ConfLine line = parse_conf_line(raw);
        switch (line.kind) {
            case ConfLine::kBlank:
                break;
            case ConfLine::kMarker:
                LOG_DEBUG("find conf file marker: {}", line.text);
                break;
            case ConfLine::kComment:
                LOG_DEBUG("find conf file comment: {}", line.text);
                break;
            case ConfLine::kNoEquals:
                if (warn_no_equals) {
                    LOG_WARN("find conf file non key-value line: {}", line.text);
                } else {
                    LOG_DEBUG("find conf file non key-value line: {}", line.text);
                }
                break;
            case ConfLine::kPair:
                pairs.push_back(std::move(line));
                break;
        }
    }
    return pairs;
}

}  // namespace zarvo::tov::tovfs2
