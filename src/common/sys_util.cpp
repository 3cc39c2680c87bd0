#include "common/sys_util.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"

namespace zarvo::tov::tovfs2 {

namespace {

constexpr unsigned long kFallbackFreeMemoryKiB = 1310720;
constexpr const char* kMountInfoPath = "/proc/self/mountinfo";
constexpr const char* kBdiRoot = "/sys/class/bdi/";
constexpr const char* kReadAheadKb = "1024";
// Longest time a fatal-signal stack trace may take before the process ends anyway.
constexpr unsigned kStackTraceDeadlineS = 10;

// The mount table escapes blanks, tabs, newlines and backslashes in paths as
// a backslash and three octal digits.
std::string unescape_mount_field(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string base_name(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string stack_text(const boost::stacktrace::stacktrace& st) {
    std::ostringstream out;
    out << "Stack trace...\n" << st;
    return out.str();
}

std::string stack_text(int max_frames) {
    return stack_text(max_frames > 0
                          ? boost::stacktrace::stacktrace(0, static_cast<size_t>(max_frames))
                          : boost::stacktrace::stacktrace());
}

// Naming the frames of a stack keeps, for the life of the thread that does it, a
// symbol table that maps the executable (about 10 MB resident), and it is never
// given back. Worker threads come and go, so traces taken in them are named here,
// on one thread that lives as long as the process.
class StackNamer {
public:
    ~StackNamer() {
        {
            std::lock_guard lock(_mtx);
            _stop = true;
        }
        _cv.notify_one();
        if (_thread.joinable()) _thread.join();
    }

    std::string name(boost::stacktrace::stacktrace st) {
        std::packaged_task<std::string()> job(
            [st = std::move(st)] { return stack_text(st); });
        std::future<std::string> text = job.get_future();
        {
            std::lock_guard lock(_mtx);
            if (!_thread.joinable()) _thread = std::thread([this] { run(); });
            _jobs.push_back(std::move(job));
        }
        _cv.notify_one();
        return text.get();
    }

private:
    void run() {
        std::unique_lock lock(_mtx);
        for (;;) {
            _cv.wait(lock, [this] { return _stop || !_jobs.empty(); });
            if (_jobs.empty()) return;
            auto job = std::move(_jobs.front());
            _jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex _mtx;
    std::condition_variable _cv;
    std::deque<std::packaged_task<std::string()>> _jobs;  // guarded by _mtx
    bool _stop = false;                                     // guarded by _mtx
    std::thread _thread;                                    // started under _mtx
};

}  // namespace

unsigned long get_free_memory() {
    FILE* fp = std::fopen("/proc/meminfo", "r");
    if (fp == nullptr) return kFallbackFreeMemoryKiB;
    char line[256];
    unsigned long values[5] = {0, 0, 0, 0, 0};
    int lines = 0;
    for (; lines < 5 && std::fgets(line, sizeof(line), fp) != nullptr; ++lines) {
        char name[20];
        if (std::sscanf(line, "%19s %lu ", name, &values[lines]) != 2) break;
    }
    std::fclose(fp);
    if (lines < 2) return kFallbackFreeMemoryKiB;
    return values[1];
}

std::string trim_back_slash(const std::string& str) {
    size_t end = str.find_last_not_of('/');
    return end == std::string::npos ? std::string() : str.substr(0, end + 1);
}

void split_string(const std::string& str, char delim, std::vector<std::string>& ret) {
    size_t pos = 0;
    while (true) {
        size_t next = str.find(delim, pos);
        if (next == std::string::npos) {
            ret.push_back(str.substr(pos));
            return;
        }
        if (next > pos) ret.push_back(str.substr(pos, next - pos));
        pos = next + 1;
        if (pos >= str.size()) return;
    }
}

std::string get_device_from(std::istream& mountinfo, const std::string& mount_point,
                            const std::string& program) {
    const std::string program_base = base_name(program);
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::vector<std::string> fields;
        split_string(line, ' ', fields);
        // A well-formed line has at least ten fields: six before the optional
        // ones, the "-" separator, type, source and super options.
        if (fields.size() < 10) continue;
        if (unescape_mount_field(fields[4]) != mount_point) continue;
        // Optional fields (shared:N, master:N ...) end with a lone "-"; the
        // file system type and the mount source follow it. FUSE names the
        // source after the program (its base name unless fsname= was given).
        size_t sep = 6;
        while (sep < fields.size() && fields[sep] != "-") ++sep;
        if (sep + 2 >= fields.size()) continue;
        const std::string source = unescape_mount_field(fields[sep + 2]);
        if (source == program || source == program_base) return fields[2];
    }
    return "";
}

std::string get_device(const std::string& mount_point, const std::string& program) {
    std::ifstream in(kMountInfoPath);
    if (!in) {
        LOG_ERROR("open mountinfo_path failed path={}", kMountInfoPath);
        return "";
    }
    return get_device_from(in, mount_point, program);
}

bool set_bdi_readahead_1024kb(const std::string& mount_point, const std::string& program) {
    std::string device = get_device(mount_point, program);
    if (device.empty()) {
        LOG_ERROR("get device failed mount_point={}", mount_point);
        return false;
    }
    return set_bdi_readahead_1024kb_at(kBdiRoot + device + "/read_ahead_kb");
}

bool set_bdi_readahead_1024kb_at(const std::string& bdi_path) {
    FILE* fp = std::fopen(bdi_path.c_str(), "r");
    if (fp == nullptr) {
        LOG_ERROR("open bdi_path failed path={}", bdi_path);
        return false;
    }
    char buf[64];
    std::string line;
    if (std::fgets(buf, sizeof(buf), fp) != nullptr) line = buf;
    std::fclose(fp);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    LOG_INFO("bdi_path={} read_ahead_kb={}", bdi_path, line);
    if (line == kReadAheadKb) return true;

    fp = std::fopen(bdi_path.c_str(), "w");
    if (fp == nullptr) {
        LOG_ERROR("fopen bdi_path failed path={}", bdi_path);
        return false;
    }
    if (std::fprintf(fp, "%s\n", kReadAheadKb) < 0) {
        LOG_ERROR("fprintf bdi_path failed path={}", bdi_path);
    }
    std::fclose(fp);
    return false;
}

void print_stack_trace(int max_frames) {
    // A signal raised inside the allocator (a corrupted heap) leaves its lock held,
    // and resolving the frames allocates: without a deadline the process would wait
    // for ever and keep the mount hanging instead of ending.
    std::signal(SIGALRM, SIG_DFL);
    alarm(kStackTraceDeadlineS);
    std::string text = stack_text(max_frames);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    LOG_FATAL("{}", text);
    alarm(0);
}

void dump_stack_trace() {
    static StackNamer namer;
    LOG_WARN("{}", namer.name(boost::stacktrace::stacktrace()));
}

pid_t thread_group_of(pid_t tid) {
    if (tid <= 0) return 0;
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Tgid:", 0) == 0) {
            try {
                return static_cast<pid_t>(std::stol(line.substr(5)));
            } catch (const std::exception&) {
                return 0;
            }
        }
    }
    return 0;
}

bool same_process(pid_t a, pid_t b) {
    if (a <= 0 || b <= 0) return false;
    if (a == b) return true;
    const pid_t group = thread_group_of(a);
    return group != 0 && group == thread_group_of(b);
}

}  // namespace zarvo::tov::tovfs2
