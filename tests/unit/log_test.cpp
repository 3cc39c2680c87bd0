// The log writer: line format, level gating, thread names, rotation, and the
// housekeeping that deletes the oldest archives of both logs.
#include "common/log.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "config/cfg.h"
#include "support/temp_dir.h"

namespace zarvo::tov::tovfs2 {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A missing file makes the stream fail, which yields an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts '\n' characters, so a final line without one would not count.
int count_lines(const fs::path& p) {
    std::string s = read_file(p);
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Creates or truncates p with size bytes of 'x'.
void write_file(const fs::path& p, size_t size) { std::ofstream(p) << std::string(size, 'x'); }

// Archives sit next to live and are named live's filename, a dot and exactly 14 digits;
// regex_match covers the whole name, so a suffix such as ".gz" excludes a file.
std::vector<fs::path> archives_of(const fs::path& live) {
    std::vector<fs::path> out;
    std::regex pattern(live.filename().string() + "\\.[0-9]{14}");
    for (const auto& e : fs::directory_iterator(live.parent_path())) {
        if (std::regex_match(e.path().filename().string(), pattern)) out.push_back(e.path());
    }
    return out;
}

// Every call logs the same text from the same line and function, which gives lines of equal length
// for the rotation test.
void log_probe() { LOG_ERROR("probe line"); }

// Sends the writer to a file in a fresh directory and back to standard error.
class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _saved_level = g_log_level.load();
        tovfs_log_open(_live.string());
    }
    void TearDown() override {
        // Restores rotation size and level too, since both are process-wide.
        tovfs_log_open("");
        tovfs_log_set_rotate_size(kDefaultLogRotateSize);
        g_log_level.store(_saved_level);
    }
    TempDir _dir{"log-test"};
    // Declared after _dir because it is built from it; members initialise in declaration order.
    fs::path _live = _dir / "a.log";
    int _saved_level = LOG_LEVEL_INFO;
};

TEST(LogFormatTest, LineHasTimeLevelThreadSourceAndMessage) {
    // UTC makes the local time in the line equal the calendar fields set below.
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    // 7999 microseconds shows as .007: milliseconds are truncated, not rounded.
    int64_t us = static_cast<int64_t>(timegm(&t)) * 1000000 + 7999;
    EXPECT_EQ(tovfs_log_format_line(us, LOG_LEVEL_INFO, "/build/tree/src/fs.cpp", 82, "init",
                                    "fw-3", "fuse init: max_write=131072"),
              "2026-01-02 03:04:05.007 [INFO] [fw-3] [fs.cpp:82 init] fuse init: "
              "max_write=131072\n");
    // Restores the process timezone for later tests.
    unsetenv("TZ");
    tzset();
}

TEST(LogFormatTest, SourceFileIsShownBelowSrcAndLevelsHaveWords) {
    const std::pair<const char*, const char*> files[] = {
        {"/r/src/common/log.cpp", "common/log.cpp"},
        {"/r/src/a/src/tov/x.cpp", "tov/x.cpp"},
        {"src/fs.cpp", "fs.cpp"},
        {"/r/tests/unit/t.cpp", "t.cpp"},
        {"plain.cpp", "plain.cpp"},
    };
    // The part after the last "src" component is kept ("/r/src/a/src/tov/x.cpp" gives
    // "tov/x.cpp"); without one only the base name remains.
    for (const auto& [in, out] : files) EXPECT_STREQ(tovfs_log_short_file(in), out) << in;
    const std::pair<int, const char*> levels[] = {{0, "FATAL"}, {1, "ERROR"}, {3, "WARN"},
                                                  {7, "INFO"},  {8, "DEBUG"}, {9, "TRACE"},
                                                  {2, "?????"}, {10, "?????"}};
    for (const auto& [level, word] : levels) EXPECT_STREQ(tovfs_log_level_str(level), word);
}

TEST(LogFormatTest, LinesFromLambdasNameTheEnclosingFunction) {
    const struct {
        const char* func;
        const char* pretty;
        const char* named;
    } cases[] = {
        {"head_bucket", "int ns::C::head_bucket(int*)", "head_bucket"},
        {"operator()", "ns::C::head_bucket(int*)::<lambda(const ns::RequestOutcome&)>",
         "head_bucket"},
        {"operator()", "int ns::C::run(std::function<void(int)>)::<lambda(int)>", "run"},
        {"operator()", "void f()::<lambda()>::<lambda()>", "f"},
        {"operator()", "bool ns::Functor::operator()(int) const", "operator()"},
    };
    // When __func__ is "operator()" and the pretty name has a lambda marker, the plain name of the
    // outermost function is used, so nested lambdas in f() give "f"; a real call operator without
    // the marker keeps "operator()".
    for (const auto& c : cases) {
        EXPECT_STREQ(tovfs_log_func_name(c.func, c.pretty), c.named) << c.pretty;
    }
}

TEST(LogThreadNameTest, FuseWorkersAreNumberedOthersKeepTheirName) {
    auto name_in_thread = [](const char* sys_name) {
        std::string result;
        std::thread t([&] {
            if (sys_name != nullptr) pthread_setname_np(pthread_self(), sys_name);
            result = tovfs_log_thread_name();
            // Both calls return the same object, so the name is worked out once per thread.
            EXPECT_EQ(&tovfs_log_thread_name(), &tovfs_log_thread_name());  // cached
        });
        t.join();
        return result;
    };
    // Worker numbers follow first use across the process: fw-0, fw-1, then fw-2 for the unnamed
    // thread; other names stay, and an empty one gives "?".
    EXPECT_EQ(name_in_thread("fuse_worker"), "fw-0");
    EXPECT_EQ(name_in_thread("fuse_worker"), "fw-1");
    EXPECT_EQ(name_in_thread(nullptr), "fw-2");  // unnamed: inherited the program's name
    EXPECT_EQ(name_in_thread("maint"), "maint");
    EXPECT_EQ(name_in_thread(""), "?");
}

TEST_F(LogFileTest, DisabledLevelsAreNotFormatted) {
    g_log_level.store(LOG_LEVEL_WARN);
    int evaluated = 0;
    // Counts evaluations: the INFO line must be dropped before its arguments run, leaving the
    // counter at 1.
    auto arg = [&evaluated] { return ++evaluated; };
    LOG_INFO("not written {}", arg());
    LOG_WARN("written {}", arg());
    EXPECT_EQ(evaluated, 1);
    std::string text = read_file(_live);
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_NE(text.find("[WARN] ["), std::string::npos) << text;
    EXPECT_NE(text.find("log_test.cpp:"), std::string::npos) << text;
    // TestBody is the gtest method holding the LOG_WARN call, so it appears as the function.
    EXPECT_NE(text.find(" TestBody] written 1\n"), std::string::npos) << text;
}

TEST_F(LogFileTest, ReachingTheRotationSizeArchivesTheFileAtOnce) {
    // The threshold is exactly the length of one line of log_probe: measured
    // with rotation off, then the file is emptied and the line written again.
    tovfs_log_set_rotate_size(0);
    log_probe();
    const auto size = fs::file_size(_live);
    fs::resize_file(_live, 0);
    // The next identical line reaches the threshold and must rotate at once, leaving the live file
    // empty and one archive of exactly that size.
    tovfs_log_set_rotate_size(static_cast<int64_t>(size));
    time_t before = time(nullptr);
    log_probe();
    time_t after = time(nullptr);
    auto archives = archives_of(_live);
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(fs::file_size(_live), 0u);
    EXPECT_EQ(fs::file_size(archives[0]), size);
    EXPECT_NE(read_file(archives[0]).find("probe line"), std::string::npos);
    std::string stamp = archives[0].filename().string().substr(std::string("a.log.").size());
    struct tm t = {};
    // Parsed as local time with tm_isdst -1 so mktime settles daylight saving; the stamp must lie
    // between the seconds read before and after.
    strptime(stamp.c_str(), "%Y%m%d%H%M%S", &t);
    t.tm_isdst = -1;
    time_t at = mktime(&t);
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
}

TEST_F(LogFileTest, RotationsWithinOneSecondLoseNoLines) {
    // At 200 bytes only a few lines fit per file, so 40 lines rotate many times within one second,
    // when archive stamps can coincide; live plus archives must still hold all 40.
    tovfs_log_set_rotate_size(200);
    constexpr int kLines = 40;
    for (int i = 0; i < kLines; ++i) LOG_ERROR("line {}", i);
    auto archives = archives_of(_live);
    ASSERT_GE(archives.size(), 1u);
    int total = count_lines(_live);
    for (const auto& a : archives) total += count_lines(a);
    EXPECT_EQ(total, kLines);
}

TEST_F(LogFileTest, ConcurrentWritersNeitherInterleaveNorLoseLines) {
    // 4 threads of 300 lines with rotation at 4096 bytes: each line must match the full format
    // alone, and all files together must hold 1200.
    tovfs_log_set_rotate_size(4096);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) LOG_ERROR("writer {} line {} end", t, i);
        });
    }
    for (auto& th : threads) th.join();
    std::vector<fs::path> files = archives_of(_live);
    files.push_back(_live);
    std::regex well_formed(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[ERROR\] \[[^\]]+\] )"
                           R"(\[log_test\.cpp:\d+ TestBody\] writer \d line \d+ end)");
    int total = 0;
    for (const auto& f : files) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line); ++total) {
            // ASSERT stops at the first malformed line instead of reporting every later one.
            ASSERT_TRUE(std::regex_match(line, well_formed)) << line;
        }
    }
    EXPECT_EQ(total, kThreads * kLines);
}

TEST_F(LogFileTest, ArchivesAreNamedWithFourteenDigits) {
    // Only "a.log.20260102030405" qualifies: "2026" is too short, ".gz" adds a suffix, "…040x" has
    // a letter, "b.log" is another log, "…0407" is a directory.
    write_file(_live, 10);
    write_file(_dir / "a.log.20260102030405", 20);
    write_file(_dir / "a.log.2026", 5);
    write_file(_dir / "a.log.20260102030405.gz", 7);
    write_file(_dir / "a.log.2026010203040x", 7);
    write_file(_dir / "b.log.20260102030406", 7);
    fs::create_directory(_dir / "a.log.20260102030407");
    std::vector<LogArchive> archives;
    int64_t used = 0;
    collect_log_archives(_live.string(), &archives, &used);
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(std::get<1>(archives[0]), 20);
    EXPECT_EQ(std::get<2>(archives[0]), (_dir / "a.log.20260102030405").string());
    // The live file counts too: 10 + 20 = 30.
    EXPECT_EQ(used, 30);
}

TEST_F(LogFileTest, HousekeepingRemovesOldestArchivesOfBothLogsBelowTheQuota) {
    Config c;
    c._log_path = _live.string();
    c._sdk_log_path = (_dir / "a_sdk.log").string();
    // Start at 1400 bytes (two live files of 100, four archives of 300). The oldest go first
    // across both logs: 1100, then 800, not below 800, then 500, so three go and the newest stays;
    // live files are never removed.
    c._log_quota_size = 1000;  // keep below 800 bytes
    write_file(_live, 100);
    write_file(c._sdk_log_path, 100);
    const char* stamps[] = {"20250101000001", "20250101000002", "20250101000003", "20250101000004"};
    write_file(_live.string() + "." + stamps[0], 300);
    write_file(c._sdk_log_path + "." + stamps[1], 300);
    write_file(_live.string() + "." + stamps[2], 300);
    write_file(c._sdk_log_path + "." + stamps[3], 300);
    c.clean_log_file();
    EXPECT_FALSE(fs::exists(_live.string() + "." + stamps[0]));
    EXPECT_FALSE(fs::exists(c._sdk_log_path + "." + stamps[1]));
    EXPECT_FALSE(fs::exists(_live.string() + "." + stamps[2]));
    EXPECT_TRUE(fs::exists(c._sdk_log_path + "." + stamps[3]));
    EXPECT_TRUE(fs::exists(_live));
    EXPECT_TRUE(fs::exists(c._sdk_log_path));
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
