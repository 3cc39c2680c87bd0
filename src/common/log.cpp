/*
 * Writes the daemon's log lines. Each line is built from a body made by tovfs_log_format_body and
 * a local-time stamp; tovfs_log_write then sends it, under g_log_mtx, to the system log sink, the
 * open file or standard error. After every write to a file, a size check may rename the file to a
 * time-stamped archive and reopen the live path. collect_log_archives later finds those archives
 * by the same NAME.YYYYmmddHHMMSS pattern. The destination is shared global state guarded by the
 * one mutex, while thread names are cached per thread and lambda names in a static map.
 */
#include "common/log.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "common/syslog_sink.h"

namespace zarvo::tov::tovfs2 {

// The macros read this with a relaxed load before formatting anything. Starting at INFO (7), DEBUG
// (8) and TRACE (9) statements cost only that load.
std::atomic<int> g_log_level{LOG_LEVEL_INFO};

namespace {

// clang before 15 cannot evaluate libstdc++'s std::string constructor at compile time. The
// daemon is built with GCC; clang only checks this file (scripts/thread-safety.sh).
#if defined(__clang__) && __clang_major__ < 15
#define CONSTINIT_STRING
#else
#define CONSTINIT_STRING constinit
#endif

// All writer state below is constant-initialised so that logging from other
// static constructors works; a null g_log_fp stands for standard error.
constinit std::mutex g_log_mtx;
constinit FILE* g_log_fp = nullptr;                       // guarded by g_log_mtx
CONSTINIT_STRING std::string g_log_path;                  // guarded by g_log_mtx
constinit int64_t g_rotate_size = kDefaultLogRotateSize;  // guarded by g_log_mtx
// Also decides syslog routing: a sink replaces output only while this is true. rotate_locked sets
// it back to true when reopening the file fails.
constinit bool g_fp_is_stderr = true;                     // guarded by g_log_mtx
constinit SyslogSink* g_syslog = nullptr;                 // guarded by g_log_mtx; not owned
constinit std::atomic<int64_t> g_thread_id_gen{0};
// Empty until tovfs_log_thread_name first runs on this thread.
thread_local std::string t_thread_name;

int64_t now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::string local_time_str(time_t secs, const char* format) {
    struct tm tm_buf;
    localtime_r(&secs, &tm_buf);
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), format, &tm_buf);
    return std::string(buf, n);
}

// Falls back to standard error when either the flag is set or no file is open, which covers the
// moment after a failed reopen.
FILE* current_fp_locked() { return g_fp_is_stderr || g_log_fp == nullptr ? stderr : g_log_fp; }

// Renames the live file to NAME.YYYYmmddHHMMSS and reopens NAME once the
// file reached the rotation size. An archive of the current second that
// already exists is never overwritten: the live file keeps growing until the
// next second instead, so no lines are lost.
void rotate_locked() {
    if (g_fp_is_stderr || g_log_fp == nullptr || g_log_path.empty() || g_rotate_size <= 0) return;
    long pos = std::ftell(g_log_fp);
    // pos <= 0 also covers ftell failing with -1. With the default size of 128 MiB, the first
    // write that leaves the file at 134217728 bytes or more triggers rotation.
    if (pos <= 0 || pos < g_rotate_size) return;
    std::string archive = g_log_path + "." + local_time_str(time(nullptr), "%Y%m%d%H%M%S");
    struct stat st;
    if (lstat(archive.c_str(), &st) == 0) return;
    std::fflush(g_log_fp);
    std::fclose(g_log_fp);
    g_log_fp = nullptr;
    (void)std::rename(g_log_path.c_str(), archive.c_str());
    FILE* fp = std::fopen(g_log_path.c_str(), "a");
    if (fp == nullptr) {
        g_fp_is_stderr = true;
        return;
    }
    // Line buffered, like the first open, so each line reaches the file at its newline.
    setvbuf(fp, nullptr, _IOLBF, 0);
    g_log_fp = fp;
}

}  // namespace

const char* tovfs_log_level_str(int level) {
    switch (level) {
        case LOG_LEVEL_FATAL:
            return "FATAL";
        case LOG_LEVEL_ERROR:
            return "ERROR";
        case LOG_LEVEL_WARN:
            return "WARN";
        case LOG_LEVEL_INFO:
            return "INFO";
        case LOG_LEVEL_DEBUG:
            return "DEBUG";
        case LOG_LEVEL_TRACE:
            return "TRACE";
        default:
            return "?????";
    }
}

const char* tovfs_log_short_file(const char* path) {
    if (path == nullptr) return "";
    std::string_view p(path);
    auto pos = p.rfind("/src/");
    // The last "/src/" wins and its 5 characters are skipped, so "/home/x/proj/src/common/log.cpp"
    // shows as "common/log.cpp". Paths without src/ show only their base name.
    if (pos != std::string_view::npos) return path + pos + 5;
    if (p.starts_with("src/")) return path + 4;
    pos = p.rfind('/');
    return pos == std::string_view::npos ? path : path + pos + 1;
}

const std::string& tovfs_log_thread_name() {
    if (!t_thread_name.empty()) return t_thread_name;
    char buf[16] = {0};
    // Thread names are at most 16 bytes with the terminator, which is why the program name below
    // is cut to 15 characters before comparing.
    if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0) buf[0] = '\0';
    std::string name(buf);
    // libfuse 3.14 leaves its worker threads unnamed, so they carry the name
    // they inherited from the main thread; they count as FUSE workers too.
    const std::string program = std::string(program_invocation_short_name).substr(0, 15);
    // The tid check keeps the main thread, which rightly carries the program name, out of the
    // worker case.
    const bool inherited = !name.empty() && name == program && gettid() != getpid();
    if (name == "fuse_worker" || inherited) {
        // The number comes from one process-wide atomic counter, so workers get distinct fw-N
        // names in the order in which they first log.
        t_thread_name = "fw-" + std::to_string(g_thread_id_gen.fetch_add(1));
    } else if (name.empty()) {
        t_thread_name = "?";
    } else {
        t_thread_name = name;
    }
    return t_thread_name;
}

std::string tovfs_log_format_body(int level, const char* file, int line, const char* func,
                                  const std::string& thread_name, const std::string& msg) {
    return fmt::format("[{}] [{}] [{}:{} {}] {}", tovfs_log_level_str(level), thread_name,
                       tovfs_log_short_file(file), line, func ? func : "", msg);
}

namespace {

// "YYYY-mm-dd HH:MM:SS.mmm" in local time.
std::string log_stamp(int64_t at_us) {
    time_t secs = static_cast<time_t>(at_us / 1000000);
    // Only the milliseconds are kept: 123456 µs in the last second gives 123 and prints ".123",
    // and 5000 µs prints ".005".
    return local_time_str(secs, "%Y-%m-%d %H:%M:%S.") +
           fmt::format("{:03d}", static_cast<int>((at_us % 1000000) / 1000));
}

}  // namespace

std::string tovfs_log_format_line(int64_t at_us, int level, const char* file, int line,
                                  const char* func, const std::string& thread_name,
                                  const std::string& msg) {
    return log_stamp(at_us) + " " +
           tovfs_log_format_body(level, file, line, func, thread_name, msg) + "\n";
}

const char* tovfs_log_func_name(const char* func, const char* pretty) {
    // Only a lambda's body has the __func__ "operator()"; every other call returns here without
    // taking the lock.
    if (std::strcmp(func, "operator()") != 0) return func;
    // "R ns::Class::name(args)::<lambda(...)>": the last name before "(" that precedes
    // "::<lambda". Names are kept per signature, so each lambda is parsed once.
    static std::mutex mtx;
    // Keyed by the address of the __PRETTY_FUNCTION__ string, which is fixed per function. Entries
    // are only ever added, so the c_str() handed out stays valid for later log lines.
    static std::unordered_map<const char*, std::string> names;
    std::lock_guard lock(mtx);
    auto it = names.find(pretty);
    if (it != names.end()) return it->second.c_str();
    std::string_view sig(pretty);
    std::string name = func;
    if (size_t lambda = sig.find("::<lambda"); lambda != std::string_view::npos) {
        std::string_view head = sig.substr(0, lambda);
        // Drop the enclosing function's argument list, then its scope and return type.
        int depth = 0;
        size_t end = head.size();
        // Walks back from the end, counting parentheses so that nested ones inside the argument
        // list match. It stops with end just past the '(' that opens the enclosing function's
        // arguments. For "void ns::C::run(int)::<lambda()>", head is "void ns::C::run(int)", the
        // cut gives "void ns::C::run", and the text after the last ':' or space is "run".
        while (end > 0) {
            char c = head[end - 1];
            if (c == ')') ++depth;
            if (c == '(' && --depth == 0) break;
            --end;
        }
        // If no balanced '(' is found, end reaches 0 and the name stays "operator()".
        if (end > 0) {
            head = head.substr(0, end - 1);
            size_t start = head.find_last_of(": ");
            name = std::string(start == std::string_view::npos ? head : head.substr(start + 1));
        }
    }
    return names.emplace(pretty, std::move(name)).first->second.c_str();
}

void tovfs_log_write(int level, const char* file, int line, const char* func,
                     const std::string& thread_name, const std::string& msg) {
    // Formatting and the time stamp happen before the lock, so only the write is serialised. Lines
    // from different threads can therefore appear slightly out of time order.
    const std::string body = tovfs_log_format_body(level, file, line, func, thread_name, msg);
    const std::string text = log_stamp(now_us()) + " " + body + "\n";
    std::lock_guard<std::mutex> lock(g_log_mtx);
    // A sink only replaces standard error: once a file is open, lines go to the file even while a
    // sink is set.
    if (g_syslog != nullptr && g_fp_is_stderr) {
        g_syslog->send(syslog_severity(level), body);  // the system log adds its own time
        return;
    }
    std::fwrite(text.data(), 1, text.size(), current_fp_locked());
    // Checked under the same lock as the write, so no other line can land between the size test
    // and the rename.
    rotate_locked();
}

bool tovfs_log_on_stderr() {
    std::lock_guard<std::mutex> lock(g_log_mtx);
    return g_fp_is_stderr;
}

void tovfs_log_to_syslog(SyslogSink* sink) {
    std::lock_guard<std::mutex> lock(g_log_mtx);
    g_syslog = sink;
}

void tovfs_log_open(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_log_mtx);
    if (path.empty()) {
        // Only a real file is closed; standard error never is.
        if (!g_fp_is_stderr && g_log_fp != nullptr) std::fclose(g_log_fp);
        g_log_fp = nullptr;
        g_fp_is_stderr = true;
        g_log_path.clear();
        return;
    }
    FILE* fp = std::fopen(path.c_str(), "a");
    // The new file is opened before the old one is closed, so a failure leaves logging where it
    // was.
    if (fp == nullptr) return;
    if (!g_fp_is_stderr && g_log_fp != nullptr) std::fclose(g_log_fp);
    setvbuf(fp, nullptr, _IOLBF, 0);
    g_log_fp = fp;
    g_log_path = path;
    g_fp_is_stderr = false;
}

void tovfs_log_set_rotate_size(int64_t bytes) {
    std::lock_guard<std::mutex> lock(g_log_mtx);
    g_rotate_size = bytes;
}

void collect_log_archives(const std::string& live_path, std::vector<LogArchive>* archives,
                          int64_t* used) {
    namespace fs = std::filesystem;
    if (live_path.empty()) return;
    fs::path live(live_path);
    fs::path dir = live.parent_path();
    if (dir.empty()) dir = ".";
    // Only names of the form "NAME." followed by exactly 14 digits count, which is the form
    // rotate_locked gives its archives.
    const std::string prefix = live.filename().string() + ".";

    std::error_code ec;
    auto live_size = fs::file_size(live, ec);
    // The live file counts toward *used but is not listed as an archive; a missing live file adds
    // nothing.
    if (!ec) *used += static_cast<int64_t>(live_size);

    fs::directory_iterator it(dir, ec);
    if (ec) {
        LOG_ERROR("iterate log dir failed dir={} err={}", dir.string(), ec.message());
        return;
    }
    // increment(ec) reports errors instead of throwing; an error ends the loop and is logged after
    // it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::error_code type_ec;
        bool regular = entry.is_regular_file(type_ec);
        if (type_ec) {
            LOG_WARN("stat log file failed file={} err={}", entry.path().string(),
                     type_ec.message());
            continue;
        }
        if (!regular) continue;
        std::string rest = name.substr(prefix.size());
        if (rest.size() != 14 || rest.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        struct tm tm_buf = {};
        const char* end = strptime(rest.c_str(), "%Y%m%d%H%M%S", &tm_buf);
        if (end == nullptr || *end != '\0') continue;
        // Archive names hold local time, so mktime is left to work out daylight saving itself.
        tm_buf.tm_isdst = -1;
        time_t t = mktime(&tm_buf);
        if (t == static_cast<time_t>(-1)) continue;
        std::error_code size_ec;
        auto size = entry.file_size(size_ec);
        if (size_ec) {
            LOG_WARN("get log file size failed file={} err={}", entry.path().string(),
                     size_ec.message());
            continue;
        }
        archives->emplace_back(static_cast<int64_t>(t), static_cast<int64_t>(size),
                               entry.path().string());
        *used += static_cast<int64_t>(size);
        LOG_TRACE("find log file: {} size: {} time: {}", entry.path().string(), size,
                  static_cast<int64_t>(t));
    }
    if (ec) LOG_WARN("iterate log dir failed dir={} err={}", dir.string(), ec.message());
}

}  // namespace zarvo::tov::tovfs2
