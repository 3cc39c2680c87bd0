// Messages of a daemon without a log file reaching a syslog socket: the log writer's lines with
// their severities, the client library's lines, what a log file takes back, and a log daemon
// that restarts under a running sink.
#include "common/syslog_sink.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "kucsdk/util/log_util.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::TempDir;
using test::UniqueFd;

// A bound datagram socket standing in for /dev/log.
UniqueFd bind_log_socket(const std::string& path) {
    ::unlink(path.c_str());
    // Any stale socket file at the path was unlinked first, because binding to a name that already
    // exists fails; that unlink is what lets the restart test bind a second socket under the same
    // name.
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zero-initialised and at most sizeof(sun_path) - 1 bytes are copied, so
    // sun_path always keeps a terminating NUL; a longer path would be cut short without any error.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // the socket is returned whether or not the bind worked, and the path is streamed into the
    // failure message.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    return fd;
}

// Datagrams that arrive within `wait_ms`.
std::vector<std::string> receive(const UniqueFd& fd, int wait_ms = 500) {
    std::vector<std::string> out;
    pollfd p{fd.get(), POLLIN, 0};
    // Only the first datagram may take up to wait_ms; after that the wait drops to 100 ms, so the
    // loop ends 100 ms after the last datagram. For example, three lines sent at once with the
    // default of 500 return about 100 ms after the third arrives.
    while (::poll(&p, 1, wait_ms) > 0) {
        char buf[65536];
        ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
        // An error or an empty read ends the loop, and the datagrams gathered so far are still
        // returned.
        if (n <= 0) break;
        out.emplace_back(buf, static_cast<size_t>(n));
        wait_ms = 100;
    }
    return out;
}

// The leading priority field, for example priority 27 gives "<27>"; the tests build the priority
// by OR-ing a facility with a severity.
std::string prefix_of(int priority) { return "<" + std::to_string(priority) + ">"; }

class SyslogSinkTest : public ::testing::Test {
  protected:
    // The level is saved because one test raises it to DEBUG; the sink is installed last, after
    // the log is reopened.
    void SetUp() override {
        _saved_level = g_log_level.load();
        tovfs_log_open("");
        tovfs_log_to_syslog(&_sink);
    }
    // The sink is detached first because the logger holds a pointer to _sink, which is destroyed
    // right after TearDown. The SDK stream is put back to stderr here too, in case
    // ClientLibraryLines failed before it restored the stream itself.
    void TearDown() override {
        tovfs_log_to_syslog(nullptr);
        tovfs_log_open("");
        sdk::sdk_set_log_stream(stderr);
        g_log_level.store(_saved_level);
    }

    // Members are initialised in declaration order: the directory exists before the path is built,
    // and the socket is bound before the sink is given that path. Destruction runs in reverse, so
    // the sink goes before the socket and the socket before the directory.
    TempDir _dir{"syslog-test"};
    const std::string _path = (_dir / "log.sock").string();
    UniqueFd _socket = bind_log_socket(_path);
    SyslogSink _sink{"tovfs2", kSyslogDaemon, _path};
    int _saved_level = LOG_LEVEL_INFO;
};

TEST_F(SyslogSinkTest, LogLinesWithTheirSeverities) {
    LOG_ERROR("probe error {}", 1);
    LOG_WARN("probe warn");
    LOG_INFO("probe info");
    LOG_DEBUG("probe debug");  // below the configured level: not sent
    auto got = receive(_socket);
    // Only ERROR, WARN and INFO pass the level, so there are three datagrams, in the order they
    // were logged.
    ASSERT_EQ(got.size(), 3u);
    // Each line carries the sink's identity and this process's pid just before the bracketed level
    // tag.
    const std::string pid = "tovfs2[" + std::to_string(getpid()) + "]: ";
    const std::pair<int, const char*> expected[] = {{kSyslogDaemon | kSyslogErr, "[ERROR]"},
                                                    {kSyslogDaemon | kSyslogWarning, "[WARN]"},
                                                    {kSyslogDaemon | kSyslogInfo, "[INFO]"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(got[i].starts_with(prefix_of(expected[i].first))) << got[i];
        EXPECT_NE(got[i].find(pid + expected[i].second), std::string::npos) << got[i];
    }
    EXPECT_NE(got[0].find("probe error 1"), std::string::npos);
    // Each log line is sent as one datagram with no trailing newline.
    EXPECT_EQ(got[0].find('\n'), std::string::npos);

    // With the level lowered to DEBUG the same call is sent, tagged with debug severity; TearDown
    // restores the saved level.
    g_log_level.store(LOG_LEVEL_DEBUG);
    LOG_DEBUG("probe debug");
    got = receive(_socket);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(prefix_of(kSyslogDaemon | kSyslogDebug))) << got[0];
}

TEST_F(SyslogSinkTest, ALogFileTakesTheLinesBack) {
    const std::string file = (_dir / "fs.log").string();
    // Once a log file is open, lines go to the file and none reach the socket.
    tovfs_log_open(file);
    LOG_WARN("to the file");
    // A shorter 200 ms wait is enough, because only the absence of datagrams is checked.
    EXPECT_TRUE(receive(_socket, 200).empty());
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("to the file"), std::string::npos);
}

TEST_F(SyslogSinkTest, ClientLibraryLines) {
    // A FILE* whose written lines the sink forwards as datagrams, so the client library can log
    // through a plain stream.
    FILE* fp = syslog_line_stream(&_sink);
    ASSERT_NE(fp, nullptr);
    sdk::sdk_set_log_stream(fp);
    SDK_LOG(sdk::SDK_LOG_ERROR) << "sdk failure " << 7;
    SDK_LOG(sdk::SDK_LOG_WARN) << "sdk retry";
    auto got = receive(_socket);
    ASSERT_EQ(got.size(), 2u);
    // Each SDK level is given its own syslog severity: error for SDK_LOG_ERROR and warning for
    // SDK_LOG_WARN.
    EXPECT_TRUE(got[0].starts_with(prefix_of(kSyslogDaemon | kSyslogErr))) << got[0];
    EXPECT_NE(got[0].find("sdk failure 7"), std::string::npos) << got[0];
    EXPECT_TRUE(got[1].starts_with(prefix_of(kSyslogDaemon | kSyslogWarning))) << got[1];
    // The SDK is pointed back at stderr before fclose, so it never keeps a closed stream.
    sdk::sdk_set_log_stream(stderr);
    fclose(fp);
}

TEST_F(SyslogSinkTest, ReconnectsToARestartedLogDaemon) {
    LOG_WARN("before");
    // The sink must have delivered once to the first socket, so the next send really follows a
    // restart.
    ASSERT_EQ(receive(_socket).size(), 1u);
    _socket.reset();
    // bind_log_socket unlinks the old name, so the sink's next send has to reach a different
    // socket bound under the same path.
    _socket = bind_log_socket(_path);  // a new socket under the same name
    LOG_WARN("after");
    auto got = receive(_socket);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("after"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
