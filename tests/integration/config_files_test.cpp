// The two files the daemon re-reads while mounted, on a private Config and real files: when the
// hot-loading pass reads its file again (any change of the nanosecond modification time, the
// size or the inode, so two edits within one second both count), and the credentials file with
// its reload thread (start, hold-back, rotation through the rebuild hook, refused files, stop).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/cfg.h"
#include "support/temp_dir.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::TempDir;
using Clock = std::chrono::steady_clock;

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Sets the modification time to SECONDS.NANOS.
void set_mtime(const std::string& path, time_t seconds, long nanos) {
    timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

bool pass(Config& c) {
    bool reload = false;
    return c.hot_loading_config(reload);
}

TEST(HotLoadingFile, ReadAgainOnEveryChangeOfTimeSizeOrInodeEvenWithinOneSecond) {
    TempDir dir("hot-file");
    const std::string path = (dir / "hot_loading.conf").string();
    Config c;
    c._hot_loading_conf = path;
    EXPECT_FALSE(pass(c));  // no file yet

    const time_t second = 1800000000;
    write_file(path, "[tovfs]\n# tuning\nmeta_expires = 5\nseq_read_gap =\nno_such_key=1\n");
    set_mtime(path, second, 100000000);
    EXPECT_TRUE(pass(c));
    EXPECT_EQ(c._meta_expires.load(), 5);
    EXPECT_FALSE(pass(c));  // unchanged

    // Same size, same second, 0.5 s later: a whole-second comparison would lose this edit.
    write_file(path, "[tovfs]\n# tuning\nmeta_expires = 6\nseq_read_gap =\nno_such_key=1\n");
    set_mtime(path, second, 600000000);
    EXPECT_TRUE(pass(c));
    EXPECT_EQ(c._meta_expires.load(), 6);

    // Same time to the nanosecond, other size.
    write_file(path, "meta_expires=17\n");
    set_mtime(path, second, 600000000);
    EXPECT_TRUE(pass(c));
    EXPECT_EQ(c._meta_expires.load(), 17);

    // Same time and size, but another file renamed over it (how editors save).
    const std::string next = (dir / "next").string();
    write_file(next, "meta_expires=18\n");
    set_mtime(next, second, 600000000);
    std::filesystem::rename(next, path);
    EXPECT_TRUE(pass(c));
    EXPECT_EQ(c._meta_expires.load(), 18);

    // A path that cannot be read is not retried until it changes; the values stay.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_FALSE(pass(c));
    EXPECT_EQ(c._meta_expires.load(), 18);
}

class CredentialsFile : public ::testing::Test {
  protected:
    void SetUp() override { _c._credentials_path = _path; }
    void TearDown() override { _c.stop_reload_thread(); }

    // Replaced whole, so that the reload thread never reads half a file.
    void write(const std::string& text) {
        write_file(_path + ".new", text);
        std::filesystem::rename(_path + ".new", _path);
    }
    Err load(bool* changed = nullptr) {
        bool ch = false;
        Err err = _c.load_credentials(ch);
        if (changed) *changed = ch;
        return err;
    }

    TempDir _dir{"credentials"};
    const std::string _path = (_dir / "credentials").string();
    Config _c;
};

TEST_F(CredentialsFile, KeysTokenAndIntervalAreReadAndAnUnchangedFileChangesNothing) {
    _c.hold_reload_thread(true);
    write(
        "[default]\nkuc_access_key_id = AK1\nkuc_secret_access_key=SK1\n"
        "kuc_security_token = T1\nreload_interval_s = 7\nnot a pair\n");
    bool changed = false;
    ASSERT_TRUE(load(&changed).ok());
    EXPECT_TRUE(changed);
    EXPECT_EQ(_c.ak(), "AK1");
    EXPECT_EQ(_c.sk(), "SK1");
    EXPECT_EQ(_c.sts_token(), "T1");
    EXPECT_EQ(_c.reload_interval(), 7);

    // Only the interval differs: the keys decide, so nothing changes.
    write(
        "kuc_access_key_id=AK1\nkuc_secret_access_key=SK1\nkuc_security_token=T1\n"
        "reload_interval_s=3\n");
    ASSERT_TRUE(load(&changed).ok());
    EXPECT_FALSE(changed);
    EXPECT_EQ(_c.reload_interval(), 7);

    // No interval line: the current one is kept; 0 or a non-number falls back or is ignored.
    write("kuc_access_key_id=AK2\nkuc_secret_access_key=SK2\n");
    ASSERT_TRUE(load(&changed).ok());
    EXPECT_TRUE(changed);
    EXPECT_EQ(_c.sts_token(), "");
    EXPECT_EQ(_c.reload_interval(), 7);
    write("kuc_access_key_id=AK3\nkuc_secret_access_key=SK3\nreload_interval_s=0\n");
    ASSERT_TRUE(load().ok());
    EXPECT_EQ(_c.reload_interval(), 60);
    write("kuc_access_key_id=AK4\nkuc_secret_access_key=SK4\nreload_interval_s=5s\n");
    ASSERT_TRUE(load().ok());
    EXPECT_EQ(_c.reload_interval(), 60);
}

TEST_F(CredentialsFile, UnreadableOrIncompleteFilesAreRefusedAndTheKeysStay) {
    _c.hold_reload_thread(true);
    Err missing = load();
    EXPECT_EQ(missing.code, -EACCES);
    EXPECT_EQ(missing.msg, "open credentials " + _path + " failed: No such file or directory");

    write("kuc_access_key_id=AK1\nkuc_secret_access_key=SK1\n");
    ASSERT_TRUE(load().ok());
    for (const char* text : {"kuc_access_key_id=AK2\n", "kuc_secret_access_key=SK2\n",
                             "kuc_access_key_id=\nkuc_secret_access_key=SK2\n", ""}) {
        write(text);
        bool changed = true;
        Err err = load(&changed);
        EXPECT_EQ(err.code, -EINVAL) << text;
        EXPECT_FALSE(changed) << text;
        EXPECT_EQ(_c.ak(), "AK1") << text;
        EXPECT_EQ(_c.sk(), "SK1") << text;
    }
    std::filesystem::remove(_path);
    std::filesystem::create_directory(_path);  // opens, but cannot be read
    EXPECT_EQ(load().code, -EACCES);
    EXPECT_EQ(_c.ak(), "AK1");
}

TEST_F(CredentialsFile, ReloadThreadWaitsForReleaseRebuildsOnChangeAndStopsAtOnce) {
    std::atomic<int> rebuilds{0};
    std::string seen_ak;  // written by the reload thread, read after stop
    _c.set_recreate_client_hook([&] {
        seen_ak = _c.ak();
        ++rebuilds;
        return 0;
    });
    _c.hold_reload_thread(true);
    write("kuc_access_key_id=AK1\nkuc_secret_access_key=SK1\nreload_interval_s=1\n");
    ASSERT_TRUE(load().ok());
    EXPECT_FALSE(_c.reload_thread_running());  // held back until release
    _c.hold_reload_thread(false);
    EXPECT_TRUE(_c.reload_thread_running());

    // The same keys again: no rebuild.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(rebuilds.load(), 0);

    write("kuc_access_key_id=AK2\nkuc_secret_access_key=SK2\nreload_interval_s=1\n");
    const auto written = Clock::now();
    while (rebuilds.load() == 0 && Clock::now() - written < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(rebuilds.load(), 1);

    // A file that loses its keys: no rebuild, the keys stay.
    write("reload_interval_s=1\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(rebuilds.load(), 1);
    EXPECT_EQ(_c.ak(), "AK2");

    // New keys with an interval of an hour: the thread then sleeps for an hour, and stopping
    // it must wake it rather than wait that out.
    write("kuc_access_key_id=AK3\nkuc_secret_access_key=SK3\nreload_interval_s=3600\n");
    const auto rewritten = Clock::now();
    while (rebuilds.load() == 1 && Clock::now() - rewritten < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(rebuilds.load(), 2);
    EXPECT_EQ(_c.reload_interval(), 3600);
    const auto t0 = Clock::now();
    _c.stop_reload_thread();
    EXPECT_LT(Clock::now() - t0, std::chrono::minutes(10));
    EXPECT_FALSE(_c.reload_thread_running());
    EXPECT_EQ(seen_ak, "AK3");
    // Once stopped, a later load does not start it again.
    write("kuc_access_key_id=AK4\nkuc_secret_access_key=SK4\nreload_interval_s=1\n");
    ASSERT_TRUE(load().ok());
    EXPECT_FALSE(_c.reload_thread_running());
}

TEST_F(CredentialsFile, NoThreadWithoutAPositiveInterval) {
    write("kuc_access_key_id=AK1\nkuc_secret_access_key=SK1\nreload_interval_s=0\n");
    ASSERT_TRUE(load().ok());
    EXPECT_FALSE(_c.reload_thread_running());
    // Without an interval line the current interval (60 s) applies, so a thread starts.
    write("kuc_access_key_id=AK1\nkuc_secret_access_key=SK1\n");
    ASSERT_TRUE(load().ok());
    EXPECT_TRUE(_c.reload_thread_running());
    EXPECT_EQ(_c.reload_interval(), 60);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
