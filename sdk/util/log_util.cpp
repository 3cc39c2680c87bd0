// The library log writer. Every line, rotation and change of stream happens under
// g_log_mutex; the line prefix and LogStream text are formatted before it is taken.
//
// Rotation: once the stream position reaches the threshold, the file is renamed to
// "<name>.<yyyymmddHHMMSS>" and reopened on the same FILE. At most one archive per second;
// a failed rename leaves everything as it was, a failed reopen degrades to standard error.
#include "kucsdk/util/log_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "kucsdk/util/string_util.h"
#include "kucsdk/util/time_util.h"

namespace zarvo::tov::sdk {

std::atomic<LogLevel> LogUtil::_s_log_level{SDK_LOG_DEBUG};
FILE* LogUtil::_s_log_stream = stderr;
std::string LogUtil::_s_log_filename;
int64_t LogUtil::_s_log_rotate_size = 1073741824;
int64_t LogUtil::_s_caller_stream_rotate_slack = 1073741824;

namespace {

std::mutex g_log_mutex;
FILE* g_owned_log_stream = nullptr;  // guarded by g_log_mutex
constexpr const char* kNullDevice = "/dev/null";

// guarded by g_log_mutex
std::string& last_archive_locked() {
    static std::string last;
    return last;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Current stream becomes standard error; nothing is owned or rotated any more.
void degrade_to_stderr_locked() {
    LogUtil::_s_log_stream = stderr;
    LogUtil::_s_log_filename.clear();
    g_owned_log_stream = nullptr;
}

void rotate_locked() {
    if (LogUtil::_s_log_filename.empty()) return;
    FILE* fp = LogUtil::_s_log_stream;
    bool owned = g_owned_log_stream != nullptr && g_owned_log_stream == fp;
    if (!owned) g_owned_log_stream = nullptr;

    int64_t threshold = LogUtil::_s_log_rotate_size;
    int64_t slack = LogUtil::_s_caller_stream_rotate_slack;
    if (!owned && slack > 0 && threshold <= std::numeric_limits<int64_t>::max() - slack) {
        threshold += slack;
    }
    long pos = ftell(fp);
    if (pos < 0 || pos < threshold) return;

    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &tm);
    std::string archive = LogUtil::_s_log_filename + "." + stamp;
    std::string& last = last_archive_locked();
    if (archive == last) return;
    if (file_exists(archive)) {
        last = archive;
        return;
    }
    if (::rename(LogUtil::_s_log_filename.c_str(), archive.c_str()) != 0) return;
    last = archive;

    fflush(fp);
    // Probe first: a failed freopen leaves the FILE closed, which must not happen to a
    // caller's stream while the file merely cannot be created.
    bool closed = false;
    FILE* probe = fopen(LogUtil::_s_log_filename.c_str(), "a");
    if (probe != nullptr) {
        fclose(probe);
        if (freopen(LogUtil::_s_log_filename.c_str(), "a", fp) != nullptr) return;
        closed = true;  // glibc still allows reopening the FILE below
    }
    if (owned) {
        fclose(fp);  // frees the FILE, whether it is still open on the archive or not
    } else {
        // Point the caller's FILE at the null device when that can be opened (freopen needs a
        // free descriptor); otherwise an open FILE stays on the archive, untouched.
        int null_fd = closed ? -1 : ::open(kNullDevice, O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) ::close(null_fd);
        if ((closed || null_fd >= 0) && freopen(kNullDevice, "a", fp) == nullptr) {
            fprintf(stderr,
                    "[FATAL] tov-sdk: could not redirect the caller's log stream to %s, that "
                    "FILE is closed now\n",
                    kNullDevice);
        }
    }
    fprintf(stderr,
            "[ERROR] tov-sdk: could not reopen the log file %s, logging to standard error\n",
            LogUtil::_s_log_filename.c_str());
    degrade_to_stderr_locked();
}

}  // namespace

void sdk_set_log_level(LogLevel level) {
    LogUtil::_s_log_level.store(level, std::memory_order_relaxed);
}

void sdk_set_log_filename(const std::string& name) {
    FILE* fp = fopen(name.c_str(), "a");
    if (fp == nullptr) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_owned_log_stream != nullptr && g_owned_log_stream == LogUtil::_s_log_stream) {
        fclose(g_owned_log_stream);
    }
    LogUtil::_s_log_stream = fp;
    g_owned_log_stream = fp;
    LogUtil::_s_log_filename = name;
}

void sdk_set_log_rotate_size(int64_t size) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    LogUtil::_s_log_rotate_size = size;
}

void sdk_set_log_stream(FILE* fp) {
    if (fp == nullptr) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (fp == LogUtil::_s_log_stream) return;
    if (g_owned_log_stream != nullptr && g_owned_log_stream == LogUtil::_s_log_stream) {
        fclose(g_owned_log_stream);
    }
    g_owned_log_stream = nullptr;
    LogUtil::_s_log_stream = fp;
    LogUtil::_s_log_filename.clear();
    int fd = fileno(fp);
    if (fd >= 0) {
        char link[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        char target[1024];
        ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n > 0) LogUtil::_s_log_filename.assign(target, static_cast<size_t>(n));
    }
}

std::string LogUtil::level_to_string(int level) {
    switch (level) {
        case SDK_LOG_FATAL:
            return "FATAL";
        case SDK_LOG_ERROR:
            return "ERROR";
        case SDK_LOG_WARN:
            return "WARN";
        case SDK_LOG_INFO:
            return "INFO";
        default:
            return "DEBUG";
    }
}

int LogUtil::string_to_level(std::string text) {
    text = StringUtil::lower(text);
    if (text == "fatal") return SDK_LOG_FATAL;
    if (text == "error") return SDK_LOG_ERROR;
    if (text == "warn") return SDK_LOG_WARN;
    if (text == "info") return SDK_LOG_INFO;
    if (text == "debug") return SDK_LOG_DEBUG;
    return -1;
}

void LogUtil::logging(int level, const char* fmt, ...) {
    int64_t now_ms = TimeUtil::now_ms();
    time_t secs = static_cast<time_t>(now_ms / 1000);
    struct tm tm {};
    localtime_r(&secs, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%d %H:%M:%S.", &tm);
    std::string format = "[" + level_to_string(level) + "] " + stamp +
                         std::to_string(now_ms % 1000) + " " + (fmt != nullptr ? fmt : "") + "\n";

    va_list args;
    va_start(args, fmt);
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        vfprintf(_s_log_stream, format.c_str(), args);
        if (level <= SDK_LOG_INFO) fflush(_s_log_stream);
        rotate_locked();
    }
    va_end(args);
}

void LogUtil::check_and_rotate() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    rotate_locked();
}

LogStream::LogStream(int level, const char* file, int line) : _level(level) {
    const char* base = file != nullptr ? strrchr(file, '/') : nullptr;
    _os << (base != nullptr ? base + 1 : (file != nullptr ? file : "")) << ':' << line << ' ';
}

LogStream::~LogStream() {
    std::string text = _os.str();
    LogUtil::logging(_level, "%s", text.c_str());
}

}  // namespace zarvo::tov::sdk
