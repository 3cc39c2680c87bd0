/*
 * Sends log messages to the system log as one Unix datagram each, in the syslog(3) line format.
 * SyslogSink connects lazily, keeps the socket under its mutex, reconnects once when a send fails,
 * and drops messages the daemon cannot take. syslog_line_stream wraps a sink in a line-buffered
 * stdio stream whose cookie collects bytes until a newline and sends each finished line at the
 * severity named by its bracketed prefix.
 */
#include "common/syslog_sink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/log.h"

namespace zarvo::tov::tovfs2 {

namespace {

constexpr const char* kDefaultSocket = "/dev/log";

// Severity of a client library line from its leading "[LEVEL]".
int line_severity(std::string_view line) {
    struct Word {
        std::string_view prefix;
        int severity;
    };
    static constexpr Word kWords[] = {{"[FATAL]", kSyslogCrit},
                                      {"[ERROR]", kSyslogErr},
                                      {"[WARN]", kSyslogWarning},
                                      {"[INFO]", kSyslogInfo},
                                      {"[DEBUG]", kSyslogDebug}};
    for (const Word& w : kWords) {
        if (line.starts_with(w.prefix)) return w.severity;
    }
    // A line with no known prefix is logged at info.
    return kSyslogInfo;
}

// The cookie of syslog_line_stream: the part of a line not yet ended by a newline.
struct LineStream {
    SyslogSink* sink;
    Mutex mtx;
    std::string pending GUARDED_BY(mtx);
};

// Keeps any text after the last newline for the next write. For example, pending "[WARN] a\n[INF"
// sends "[WARN] a" at warning severity and keeps "[INF". Empty lines are not sent. It always
// reports the whole `size` as written.
ssize_t line_stream_write(void* cookie, const char* data, size_t size) {
    auto* s = static_cast<LineStream*>(cookie);
    MutexLock lock(s->mtx);
    s->pending.append(data, size);
    size_t start = 0;
    for (size_t nl; (nl = s->pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(s->pending.data() + start, nl - start);
        if (!line.empty()) s->sink->send(line_severity(line), line);
    }
    s->pending.erase(0, start);
    return static_cast<ssize_t>(size);
}

int line_stream_close(void* cookie) {
    // Runs when the stream is closed, and deletes the cookie together with any unfinished line it
    // holds.
    delete static_cast<LineStream*>(cookie);
    return 0;
}

}  // namespace

std::string syslog_socket_path() {
    const char* env = std::getenv(kSyslogSocketEnv);
    return env != nullptr && *env != '\0' ? env : kDefaultSocket;
}

int syslog_severity(int level) {
    // Levels compare as numbers: each threshold catches every level at or below it, and anything
    // above info maps to debug.
    if (level <= LOG_LEVEL_FATAL) return kSyslogCrit;
    if (level <= LOG_LEVEL_ERROR) return kSyslogErr;
    if (level <= LOG_LEVEL_WARN) return kSyslogWarning;
    if (level <= LOG_LEVEL_INFO) return kSyslogInfo;
    return kSyslogDebug;
}

std::string syslog_datagram(int priority, time_t when, const std::string& ident, pid_t pid,
                            std::string_view message) {
    struct tm tm_buf;
    localtime_r(&when, &tm_buf);
    char stamp[32];
    // "%e" pads the day with a space, as RFC 3164 and syslog(3) do.
    size_t n = strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &tm_buf);
    // The priority is facility | severity, so kSyslogDaemon | kSyslogErr gives 24 | 3 = 27, sent
    // as "<27>". If strftime does not fit, it returns 0 and the stamp is empty.
    return fmt::format("<{}>{} {}[{}]: {}", priority, std::string_view(stamp, n), ident, pid,
                       message);
}

SyslogSink::SyslogSink(std::string ident, int facility, std::string socket_path)
    : _ident(std::move(ident)), _facility(facility), _path(std::move(socket_path)) {}

SyslogSink::~SyslogSink() {
    if (_fd >= 0) ::close(_fd);
}

bool SyslogSink::connect_locked() {
    // Drops any earlier socket, so `_fd` ends either connected or -1.
    if (_fd >= 0) ::close(_fd);
    // Non-blocking: a log daemon that falls behind loses lines rather than stalling every
    // thread that logs.
    _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which the memcpy below copies.
    if (_path.size() >= sizeof(addr.sun_path)) {
        ::close(_fd);
        _fd = -1;
        return false;
    }
    std::memcpy(addr.sun_path, _path.c_str(), _path.size() + 1);
    if (::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(_fd);
        _fd = -1;
        return false;
    }
    return true;
}

void SyslogSink::send(int severity, std::string_view message) {
    // The datagram is formatted before the lock is taken, so the time and formatting happen
    // outside the mutex.
    const std::string datagram =
        syslog_datagram(_facility | severity, time(nullptr), _ident, getpid(), message);
    MutexLock lock(_mtx);
    // A restarted log daemon makes a new socket: reconnect once and send again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // If the connect fails, the message is dropped at once without a second attempt.
        if (_fd < 0 && !connect_locked()) return;
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
        if (::send(_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return;
        // A full socket keeps the connection open; any other error closes it, so the second pass
        // reconnects.
        if (errno == EAGAIN || errno == ENOBUFS) return;  // the log daemon is behind: drop
        ::close(_fd);
        _fd = -1;
    }
}

FILE* syslog_line_stream(SyslogSink* sink) {
    auto* cookie = new LineStream{sink, {}, {}};
    cookie_io_functions_t io{};
    io.write = line_stream_write;
    io.close = line_stream_close;
    FILE* fp = fopencookie(cookie, "w", io);
    if (fp == nullptr) {
        delete cookie;
        return nullptr;
    }
    // With line buffering, every newline flushes into line_stream_write, so lines reach the log
    // without waiting for the stream to close.
    setvbuf(fp, nullptr, _IOLBF, 0);
    return fp;
}

}  // namespace zarvo::tov::tovfs2
