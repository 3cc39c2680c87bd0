/*
 * Tests the SDK's file logger through the sdk_set_log_* setters and LogUtil's static state
 * (_s_log_filename, _s_log_stream, _s_caller_stream_rotate_slack), which all tests share. The
 * fixture points the log at a fresh temporary directory for each test, and TearDown puts the
 * stream, name, rotate size, slack and level back so the next test starts from stderr with no
 * rotation. The tests cover line format and level filtering, size rotation into time-stamped
 * archives at most once per second, rotation of a FILE the caller handed in, the fallback to
 * stderr when reopening fails, and whole, ordered lines under concurrent writers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kucsdk/util/log_util.h"
#include "kucsdk/util/time_util.h"
#include "support/temp_dir.h"

namespace zarvo::tov::sdk {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty vector, because getline fails at once.
std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> lines;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Files of the log and its archives, archives first in name order.
std::vector<fs::path> log_files(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string f = e.path().filename().string();
        // The "name." prefix picks up archives such as sdk.log.<stamp> but not the live file,
        // which is appended after the sort so that back() is always the current file.
        if (f.rfind(name + ".", 0) == 0) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    if (fs::exists(dir / name)) files.push_back(dir / name);
    return files;
}

class SdkLogTest : public ::testing::Test {
  protected:
    // The ASSERT confirms that the setter accepted the path; the unopenable-file test shows that
    // it can refuse one and keep the old name.
    void SetUp() override {
        _path = (_dir / "sdk.log").string();
        sdk_set_log_filename(_path);
        ASSERT_EQ(LogUtil::_s_log_filename, _path);
        sdk_set_log_level(SDK_LOG_DEBUG);
    }
    // Every test changes the process-wide logger, so the defaults are put back here. The rotate
    // size and slack go back to 1073741824 bytes, which no later test comes near.
    void TearDown() override {
        sdk_set_log_stream(stderr);
        LogUtil::_s_log_filename.clear();
        sdk_set_log_rotate_size(1073741824);
        LogUtil::_s_caller_stream_rotate_slack = 1073741824;
        sdk_set_log_level(SDK_LOG_DEBUG);
    }
    // Lines are buffered in the FILE, so tests flush before reading the file back from disk.
    void flush() { fflush(LogUtil::_s_log_stream); }

    test::TempDir _dir{"sdk-log"};
    std::string _path;
};

TEST_F(SdkLogTest, LineFormat) {
    // The "100%" argument is passed through %s as data, so its '%' reaches the file unchanged.
    LogUtil::logging(SDK_LOG_WARN, "%s:%d %s", "client.cpp", 42, "hello 100%");
    SDK_LOG(SDK_LOG_ERROR) << "streamed " << 7;
    flush();
    auto lines = read_lines(_path);
    ASSERT_EQ(lines.size(), 2u);
    // Milliseconds as a plain number: no leading zeros.
    const std::string stamp = R"(\d{8} \d{2}:\d{2}:\d{2}\.(0|[1-9]\d{0,2}) )";
    // SDK_LOG records the caller's source file and line, which is why the second line names
    // sdk_log_test.cpp.
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex(R"(\[WARN\] )" + stamp + "client\\.cpp:42 hello 100%")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(\[ERROR\] )" + stamp + R"(sdk_log_test\.cpp:\d+ streamed 7)")))
        << lines[1];
}

TEST_F(SdkLogTest, LevelsFilterAndNames) {
    sdk_set_log_level(SDK_LOG_INFO);
    int evaluated = 0;
    // Each evaluation of count adds one, which shows whether a streamed operand was computed at
    // all.
    auto count = [&] { return ++evaluated; };
    SDK_LOG(SDK_LOG_DEBUG) << "hidden " << count();
    SDK_LOG(SDK_LOG_INFO) << "shown " << count();
    EXPECT_EQ(evaluated, 1);  // a suppressed message is not even built
    EXPECT_FALSE(LogUtil::should_log(SDK_LOG_DEBUG));
    EXPECT_TRUE(LogUtil::should_log(SDK_LOG_FATAL));
    flush();
    auto lines = read_lines(_path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[INFO] "), std::string::npos);

    // string_to_level ignores case but knows only the five level words, each mapped to 0, 1, 3, 7
    // or 15. Anything else, including "warning", "Trace" and "", gives -1.
    const std::vector<std::pair<std::string, int>> words = {
        {"fatal", 0},  {"ERROR", 1},  {"WARN", 3}, {"Info", 7},
        {"debug", 15}, {"Trace", -1}, {"", -1},    {"warning", -1},
    };
    for (const auto& [w, lvl] : words) EXPECT_EQ(LogUtil::string_to_level(w), lvl) << w;
    // level_to_string names only 0, 1 and 3 as FATAL, ERROR and WARN, and 7 as INFO; every other
    // value, including 2, 8 and -5, reads as DEBUG.
    const std::vector<std::pair<int, std::string>> names = {
        {0, "FATAL"}, {1, "ERROR"}, {2, "DEBUG"},  {3, "WARN"},
        {7, "INFO"},  {8, "DEBUG"}, {15, "DEBUG"}, {-5, "DEBUG"},
    };
    for (const auto& [lvl, n] : names) EXPECT_EQ(LogUtil::level_to_string(lvl), n) << lvl;
}

// The path's directory does not exist, so the setter keeps the previous file and name, and the
// next line still goes to the old file.
TEST_F(SdkLogTest, UnopenableFileIsIgnored) {
    sdk_set_log_filename((_dir / "no-such-dir" / "x.log").string());
    EXPECT_EQ(LogUtil::_s_log_filename, _path);
    LogUtil::logging(SDK_LOG_INFO, "still here");
    EXPECT_EQ(read_lines(_path).size(), 1u);
}

// Rotation at a small size keeps every line, in order, and makes at most one archive per
// second: a second check in the same second keeps writing to the grown file.
TEST_F(SdkLogTest, RotatesBySizeOncePerSecond) {
    sdk_set_log_rotate_size(200);
    // All 20 lines have to be written within one wall-clock second. If the second changed, the
    // files are removed, the log is reopened and the batch runs again, up to three tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int64_t start = TimeUtil::now();
        for (int i = 0; i < 20; ++i) LogUtil::logging(SDK_LOG_INFO, "line %d", i);
        if (TimeUtil::now() == start) break;
        // Crossed a second boundary: start over in a fresh directory.
        for (const auto& f : log_files(_dir.path(), "sdk.log")) fs::remove(f);
        // Setting the name again reopens a fresh file at the same path after the old ones were
        // removed.
        sdk_set_log_filename(_path);
        ASSERT_LT(attempt, 2);
    }
    flush();
    auto files = log_files(_dir.path(), "sdk.log");
    ASSERT_EQ(files.size(), 2u);  // one archive and the current file
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(sdk\.log\.\d{14})")));
    auto archived = read_lines(files[0]);
    auto current = read_lines(files[1]);
    // The archive is at least 200 bytes yet holds fewer than 20 lines. Rotation happened once,
    // when the file passed 200 bytes, and later lines in the same second stayed in the new file
    // even after it grew past the limit again.
    EXPECT_GE(fs::file_size(files[0]), 200u);
    EXPECT_LT(archived.size(), 20u);
    ASSERT_EQ(archived.size() + current.size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        const std::string& l = i < archived.size() ? archived[i] : current[i - archived.size()];
        EXPECT_TRUE(l.ends_with(" line " + std::to_string(i))) << l;
    }

    // A later second gives a second archive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The current file is already over 200 bytes, so the first line in the new second rotates
    // again and makes a third file.
    LogUtil::logging(SDK_LOG_INFO, "next second");
    EXPECT_EQ(log_files(_dir.path(), "sdk.log").size(), 3u);
}

// Every line passes the 10-byte limit after the directory is gone, yet the logger keeps its name
// and open stream, and ftell shows that more than 5 × 20 bytes went to the open file.
TEST_F(SdkLogTest, RemovedDirectoryKeepsWritingToOpenFile) {
    fs::create_directory(_dir / "sub");
    std::string path = (_dir / "sub" / "a.log").string();
    sdk_set_log_filename(path);
    sdk_set_log_rotate_size(10);
    fs::remove_all(_dir / "sub");
    for (int i = 0; i < 5; ++i) LogUtil::logging(SDK_LOG_INFO, "after removal %d", i);
    EXPECT_EQ(LogUtil::_s_log_filename, path);
    EXPECT_NE(LogUtil::_s_log_stream, stderr);
    EXPECT_GT(ftell(LogUtil::_s_log_stream), 5 * 20);
}

// A caller-owned FILE rotates only after it grows past the rotate size plus the slack, here 100 +
// 300 = 400 bytes. Six lines stay under that, and twenty go over it.
TEST_F(SdkLogTest, CallerStreamRotatesWithSlack) {
    std::string path = (_dir / "caller.log").string();
    FILE* fp = fopen(path.c_str(), "a");
    ASSERT_NE(fp, nullptr);
    // Handing in the FILE makes the logger record its path as the log name.
    sdk_set_log_stream(fp);
    EXPECT_EQ(LogUtil::_s_log_filename, path);
    sdk_set_log_rotate_size(100);
    LogUtil::_s_caller_stream_rotate_slack = 300;
    for (int i = 0; i < 6; ++i) LogUtil::logging(SDK_LOG_INFO, "caller %d", i);
    EXPECT_EQ(log_files(_dir.path(), "caller.log").size(), 1u);  // 100 + 300 not reached
    // These lines take the file past 400 bytes, so a single archive appears, and the archived file
    // holds at least 400 bytes.
    for (int i = 6; i < 20; ++i) LogUtil::logging(SDK_LOG_INFO, "caller %d", i);
    auto files = log_files(_dir.path(), "caller.log");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_GE(fs::file_size(files[0]), 400u);
    // The caller's FILE was reopened in place and still works.
    EXPECT_EQ(LogUtil::_s_log_stream, fp);
    fputs("own line\n", fp);
    sdk_set_log_stream(stderr);
    fclose(fp);
    auto current = read_lines(files[1]);
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back(), "own line");
}

// Keeps the process at its descriptor limit while alive, so that opening any file fails.
class NoFreeDescriptors {
  public:
    // dup(0) returns the lowest free descriptor, so every number below the probe is in use. With
    // the soft limit set to probe + 1, closing the probe leaves at most that one slot, which the
    // loop then fills until dup fails. Descriptor 0 must be open for dup(0) to work.
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &_saved);
        int probe = dup(0);
        rlimit low = _saved;
        low.rlim_cur = static_cast<rlim_t>(probe + 1);
        close(probe);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = dup(0)) >= 0;) _fds.push_back(fd);
    }
    // The descriptors are closed before the old limit is restored; the earlier limit is put back
    // whatever the loop took.
    ~NoFreeDescriptors() {
        for (int fd : _fds) close(fd);
        setrlimit(RLIMIT_NOFILE, &_saved);
    }

  private:
    rlimit _saved{};
    std::vector<int> _fds;
};

// The file was renamed but cannot be reopened: the library falls back to standard error. The
// caller's FILE must stay usable; with no descriptor left even for the null device, it stays on
// the archive.
TEST_F(SdkLogTest, FailedReopenFallsBackToStderr) {
    // The same scenario runs first with a file the logger opens itself and then with a caller's
    // FILE. A slack of 0 makes the caller's FILE rotate at the same 10 bytes.
    for (bool caller : {false, true}) {
        std::string name = caller ? "caller.log" : "own.log";
        std::string path = (_dir / name).string();
        FILE* fp = nullptr;
        if (caller) {
            fp = fopen(path.c_str(), "a");
            ASSERT_NE(fp, nullptr);
            sdk_set_log_stream(fp);
            LogUtil::_s_caller_stream_rotate_slack = 0;
        } else {
            sdk_set_log_filename(path);
        }
        sdk_set_log_rotate_size(10);
        {
            // The descriptors stay taken only for the one logging call; the closing brace frees
            // them before the files are listed and read.
            NoFreeDescriptors full;
            LogUtil::logging(SDK_LOG_INFO, "this line triggers the rotation");
        }
        EXPECT_EQ(LogUtil::_s_log_stream, stderr) << name;
        EXPECT_EQ(LogUtil::_s_log_filename, "") << name;
        auto files = log_files(_dir.path(), name);
        ASSERT_EQ(files.size(), 1u) << name;  // only the archive: nothing was reopened
        EXPECT_NE(files[0].filename().string(), name);
        auto archived = read_lines(files[0]);
        ASSERT_EQ(archived.size(), 1u);
        EXPECT_TRUE(archived[0].ends_with("this line triggers the rotation"));
        // The caller's FILE still points at the renamed file, so its own line ends up as the last
        // line of the archive.
        if (caller) {
            EXPECT_GE(fputs("caller's own line\n", fp), 0);
            EXPECT_EQ(fclose(fp), 0);
            EXPECT_EQ(read_lines(files[0]).back(), "caller's own line");
        }
    }
}

// Many threads logging while the file rotates: every line arrives whole, none is lost.
TEST_F(SdkLogTest, ConcurrentLinesStayWholeAcrossRotation) {
    // 2000 lines of this length go far past 4096 bytes, so the file rotates several times while
    // the threads are writing.
    sdk_set_log_rotate_size(4096);
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                SDK_LOG(SDK_LOG_DEBUG) << "t" << t << " n" << i << " payload-payload-payload";
                // Thread 0 sets the level again halfway through, so the setter runs at the same
                // time as the other threads are logging.
                if (i == kLines / 2 && t == 0) sdk_set_log_level(SDK_LOG_DEBUG);
            }
        });
    }
    for (auto& th : threads) th.join();
    flush();
    std::vector<int> seen(kThreads, 0);
    const std::regex line_re(
        R"(\[DEBUG\] \S+ \S+ sdk_log_test\.cpp:\d+ t(\d) n(\d+) payload-payload-payload)");
    size_t total = 0;
    // Archives come first in name order and the live file last, so reading them in turn gives the
    // lines in the order they were written.
    for (const auto& f : log_files(_dir.path(), "sdk.log")) {
        for (const auto& l : read_lines(f)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
            int t = std::stoi(m[1]);
            // seen[t] holds the next index expected from thread t; a lost, duplicated or reordered
            // line breaks the count.
            EXPECT_EQ(std::stoi(m[2]), seen[t]++);  // per-thread order kept
            ++total;
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace zarvo::tov::sdk
