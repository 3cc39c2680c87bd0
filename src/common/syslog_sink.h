// Messages to the system log (the journal under systemd), for a daemon in the background that
// has no log file. One datagram per message, in the format syslog(3) writes
// ("<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE"), sent to /dev/log or to the socket named by
// TOVFS2_SYSLOG_SOCKET: syslog(3) can only write to /dev/log, which tests cannot own, so the
// daemon sends the datagrams itself and a test points it at a socket of its own.
// Any thread sends; sends are serialised by the sink's mutex, a leaf lock.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "common/util.h"

namespace zarvo::tov::tovfs2 {

inline constexpr const char* kSyslogSocketEnv = "TOVFS2_SYSLOG_SOCKET";

// Severities and the facility of RFC 3164, as syslog.h numbers them (that header's LOG_INFO and
// LOG_DEBUG would clash with the log macros).
inline constexpr int kSyslogCrit = 2;
inline constexpr int kSyslogErr = 3;
inline constexpr int kSyslogWarning = 4;
inline constexpr int kSyslogInfo = 6;
inline constexpr int kSyslogDebug = 7;
inline constexpr int kSyslogDaemon = 3 << 3;

// TOVFS2_SYSLOG_SOCKET when set and not empty, else /dev/log.
std::string syslog_socket_path();

// Syslog severity (kSyslogCrit ... kSyslogDebug) of a level of the daemon's log writer.
int syslog_severity(int level);

// The datagram of one message: priority, local time of `when`, ident and process id.
std::string syslog_datagram(int priority, time_t when, const std::string& ident, pid_t pid,
                            std::string_view message);

class SyslogSink {
  public:
    // `facility` as in syslog.h (kSyslogDaemon ...). Connects on the first send.
    SyslogSink(std::string ident, int facility, std::string socket_path);
    ~SyslogSink();
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    // Sends one message; when the log socket cannot take it even after reconnecting, the
    // message is dropped, as syslog(3) drops it.
    void send(int severity, std::string_view message);

  private:
    bool connect_locked() REQUIRES(_mtx);

    const std::string _ident;
    const int _facility;
    const std::string _path;
    Mutex _mtx;
    int _fd GUARDED_BY(_mtx) = -1;
};

// A line-buffered stream whose lines go to `sink`, for the client library's log: the
// severity is taken from the level word in brackets that starts each line. The sink must
// outlive the stream.
FILE* syslog_line_stream(SyslogSink* sink);

}  // namespace zarvo::tov::tovfs2
