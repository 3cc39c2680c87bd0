// The client library's own log: one process-wide writer with size-based rotation.
// Any thread may log or reconfigure at any time; one mutex serialises lines, rotation and
// changes of stream, file name and rotate size.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

namespace zarvo::tov::sdk {

enum LogLevel : int {
    SDK_LOG_FATAL = 0,
    SDK_LOG_ERROR = 1,
    SDK_LOG_WARN = 3,
    SDK_LOG_INFO = 7,
    SDK_LOG_DEBUG = 15,
};

void sdk_set_log_level(LogLevel level);
// Silently ignored when the file cannot be opened for appending.
void sdk_set_log_filename(const std::string& name);
void sdk_set_log_rotate_size(int64_t size);
// Makes a caller's stream current; rotation follows its file through /proc/self/fd.
void sdk_set_log_stream(FILE* fp);

class LogUtil {
  public:
    static std::string level_to_string(int level);
    // -1 for an unknown word.
    static int string_to_level(std::string text);
    static bool should_log(int level) {
        return level <= _s_log_level.load(std::memory_order_relaxed);
    }
    // One line: "[LEVEL] yyyymmdd HH:MM:SS.ms " + printf(fmt, ...) + "\n".
    static void logging(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    static void check_and_rotate();

    // Lock-free: read by every level test, written by sdk_set_log_level; no ordering needed.
    static std::atomic<LogLevel> _s_log_level;
    // Guarded by the log mutex.
    static FILE* _s_log_stream;
    static std::string _s_log_filename;
    static int64_t _s_log_rotate_size;
    static int64_t _s_caller_stream_rotate_slack;
};

// Collects one message and writes it as "file:line message" when destroyed.
class LogStream {
  public:
    LogStream(int level, const char* file, int line);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    std::ostringstream& stream() { return _os; }

  private:
    int _level;
    std::ostringstream _os;
};

}  // namespace zarvo::tov::sdk

// Streams a message at the given level; the text is built only when the level is enabled.
#define SDK_LOG(level)                                    \
    if (!::zarvo::tov::sdk::LogUtil::should_log(level)) { \
    } else                                                \
        ::zarvo::tov::sdk::LogStream((level), __FILE__, __LINE__).stream()
