// The daemon's log writer: one line per message, to a file or standard error,
// rotated by size. Any thread logs through the LOG_* macros; the level is
// tested before the message is formatted, and the write is serialised by one
// mutex taken only for the write and the rotation check.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace zarvo::tov::tovfs2 {

enum LogLevel : int {
    LOG_LEVEL_FATAL = 0,
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_WARN = 3,
    LOG_LEVEL_INFO = 7,
    LOG_LEVEL_DEBUG = 8,
    LOG_LEVEL_TRACE = 9,
};

constexpr int64_t kDefaultLogRotateSize = 128LL << 20;

// Current threshold: a statement of level L is written when g_log_level >= L.
extern std::atomic<int> g_log_level;

// Formats and writes one line; rotates the file when it reached the rotation size.
void tovfs_log_write(int level, const char* file, int line, const char* func,
                     const std::string& thread_name, const std::string& msg);

// Switches the destination to `path` (appending), or to standard error for an
// empty path. An unopenable file leaves the current destination in place.
void tovfs_log_open(const std::string& path);

// Rotation threshold in bytes; 0 or less disables rotation.
void tovfs_log_set_rotate_size(int64_t bytes);

class SyslogSink;

// True while lines go to standard error (no log file, or it could not be reopened).
bool tovfs_log_on_stderr();
// Sends every later line to `sink` instead of standard error, with the syslog severity of
// its level and without the time stamp (the system log adds its own). The sink must live
// until the process ends. A log file opened later takes over again.
void tovfs_log_to_syslog(SyslogSink* sink);

// The level word ("FATAL" ... "TRACE"), "?????" for any other number.
const char* tovfs_log_level_str(int level);

// Short name of the calling thread, cached per thread ("fw-N" for FUSE workers).
const std::string& tovfs_log_thread_name();

// The source file as shown in log lines: the path below src/.
const char* tovfs_log_short_file(const char* path);

// One log line without time stamp and newline: "[LEVEL] [thread] [file:line func] msg".
std::string tovfs_log_format_body(int level, const char* file, int line, const char* func,
                                  const std::string& thread_name, const std::string& msg);

// The full text of one log line (with its newline) for the given wall-clock
// time in microseconds since the epoch.
std::string tovfs_log_format_line(int64_t now_us, int level, const char* file, int line,
                                  const char* func, const std::string& thread_name,
                                  const std::string& msg);

// The function a log line names: `func`, or for a lambda the function that encloses it (taken
// from the compiler's full signature `pretty`), so that lines logged from callbacks still say
// where they come from.
const char* tovfs_log_func_name(const char* func, const char* pretty);

// Archives of a log file: (time in seconds, size in bytes, path).
using LogArchive = std::tuple<int64_t, int64_t, std::string>;

// Adds the size of `live_path` and of each of its archives ("NAME.YYYYmmddHHMMSS"
// in the same directory) to `*used`, and appends the archives to `*archives`.
void collect_log_archives(const std::string& live_path, std::vector<LogArchive>* archives,
                          int64_t* used);

}  // namespace zarvo::tov::tovfs2

#define TOVFS_LOG_AT(level, ...)                                                            \
    do {                                                                                    \
        if (::zarvo::tov::tovfs2::g_log_level.load(std::memory_order_relaxed) >= (level)) { \
            ::zarvo::tov::tovfs2::tovfs_log_write(                                          \
                (level), __FILE__, __LINE__,                                                \
                ::zarvo::tov::tovfs2::tovfs_log_func_name(__func__, __PRETTY_FUNCTION__),   \
                ::zarvo::tov::tovfs2::tovfs_log_thread_name(), ::fmt::format(__VA_ARGS__)); \
        }                                                                                   \
    } while (0)

#define LOG_FATAL(...) TOVFS_LOG_AT(::zarvo::tov::tovfs2::LOG_LEVEL_FATAL, __VA_ARGS__)
#define LOG_ERROR(...) TOVFS_LOG_AT(::zarvo::tov::tovfs2::LOG_LEVEL_ERROR, __VA_ARGS__)
#define LOG_WARN(...) TOVFS_LOG_AT(::zarvo::tov::tovfs2::LOG_LEVEL_WARN, __VA_ARGS__)
#define LOG_INFO(...) TOVFS_LOG_AT(::zarvo::tov::tovfs2::LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_DEBUG(...) TOVFS_LOG_AT(::zarvo::tov::tovfs2::LOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOG_TRACE(...) TOVFS_LOG_AT(::zarvo::tov::tovfs2::LOG_LEVEL_TRACE, __VA_ARGS__)
