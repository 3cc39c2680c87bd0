// Keys from the credentials file: read at bring-up when the command line has none, rotated
// while mounted without a reader noticing, kept when the file goes bad, and a missing file that
// ends the start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_watch.h"
#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/temp_dir.h"

namespace zarvo::tov::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr char kRebuilt[] = "recreate tov client for changed credentials: ret=0";

std::string credentials(const std::string& ak, const std::string& sk) {
    return "[default]\nkuc_access_key_id = " + ak + "\nkuc_secret_access_key = " + sk +
           "\nreload_interval_s = 1\n";
}

class CredentialsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
        fx.set_keys("", "");  // nothing on the command line
    }

    MountFixture fx;
    TempDir _etc{"credentials-etc"};
    const std::string _path = (_etc / "credentials").string();
    LogWatch log{[this] { return fx.log_text(); }};
};

// A reader that keeps reading one large file and records every failure.
class Reader {
  public:
    Reader(std::string path, std::uint64_t seed, std::uint64_t size)
        : _thread([this, path, seed, size] {
              while (!_stop.load()) {
                  std::string err = check_pattern_file(path, seed, size);
                  std::lock_guard lock(_mtx);
                  if (!err.empty()) _errors.push_back(err);
                  ++_passes;
              }
          }) {}
    ~Reader() { finish(); }
    int passes() {
        std::lock_guard lock(_mtx);
        return _passes;
    }
    void wait_passes(int n) {
        const auto deadline = Clock::now() + seconds(60);
        while (passes() < n && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
    }
    std::vector<std::string> finish() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        return _errors;
    }

  private:
    std::atomic<bool> _stop{false};
    std::mutex _mtx;
    int _passes = 0;                   // guarded by _mtx
    std::vector<std::string> _errors;  // guarded by _mtx
    std::thread _thread;
};

TEST_F(CredentialsTest, KeysFromTheFileRotateUnderAReaderAndSurviveABadFile) {
    constexpr std::uint64_t kSize = 128 * kMiB;
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "big", kSize, 5));
    ASSERT_TRUE(fx.put("small", "s"));
    ASSERT_TRUE(replace_file(_path, credentials("test-ak", "test-sk")));
    // With direct I/O every pass of the reader asks the store: through the page cache the
    // passes over an unchanged file would be served by the kernel alone.
    ASSERT_TRUE(fx.mount(fx.bucket(), {"credentials=" + _path, "direct_io"}))
        << fx.daemon_stderr();
    EXPECT_THAT(fx.log_text(), HasSubstr("reload credentials " + _path));
    EXPECT_EQ(fx.sh("cat small"), "s");

    Reader reader(fx.path("big"), 5, kSize);
    reader.wait_passes(1);
    fx.emulator().reset_stats();

    // Rotation as an operator does it: the store accepts the new key beside the old one, the
    // file gets the new key, and once the mount uses it the old key is withdrawn.
    ASSERT_EQ(fx.emulator().put_keys(R"([{"ak":"test-ak","sk":"test-sk"},
                                         {"ak":"new-ak","sk":"new-sk"}])"),
              204);
    log.mark();
    const auto written = Clock::now();
    ASSERT_TRUE(replace_file(_path, credentials("new-ak", "new-sk")));
    // The file's interval of one second governs, not the default of 60: a few seconds at most.
    ASSERT_TRUE(log.wait_for(kRebuilt, seconds(5))) << log.since_mark();
    const auto picked_up = Clock::now() - written;
    ::testing::Test::RecordProperty(
        "pickup_ms", std::to_string(std::chrono::duration_cast<milliseconds>(picked_up).count()));
    // Requests that started on the old client finish before the old key goes.
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_EQ(fx.emulator().put_keys(R"([{"ak":"new-ak","sk":"new-sk"}])"), 204);
    const int after_withdrawal = reader.passes();
    reader.wait_passes(after_withdrawal + 2);
    EXPECT_GE(reader.passes(), after_withdrawal + 2);
    // A name never looked up before needs a fresh request, signed with the new key.
    EXPECT_THAT(fx.sh("stat small-new 2>&1"), HasSubstr("No such file or directory"));

    // The file disappears, becomes unreadable, then loses its keys: the mount keeps its client
    // and says why.
    log.mark();
    std::filesystem::remove(_path);
    EXPECT_TRUE(
        log.wait_for("reload credentials failed, keep the current keys: [code=-13 "
                     "msg=open credentials " +
                     _path + " failed: No such file or directory]"));
    std::filesystem::create_directory(_path);  // opens, but every read fails
    EXPECT_TRUE(
        log.wait_for("reload credentials failed, keep the current keys: [code=-13 "
                     "msg=open credentials " +
                     _path + " failed: Is a directory]"));
    std::filesystem::remove(_path);
    ASSERT_TRUE(replace_file(_path, "kuc_access_key_id = new-ak\nreload_interval_s = 1\n"));
    EXPECT_TRUE(
        log.wait_for("reload credentials failed, keep the current keys: [code=-22 "
                     "msg=credentials " +
                     _path + " lack kuc_access_key_id or kuc_secret_access_key]"));
    const int bad_file = reader.passes();
    reader.wait_passes(bad_file + 1);
    EXPECT_EQ(fx.sh("cat small"), "s");
    EXPECT_EQ(log.count(kRebuilt), 0);

    const auto errors = reader.finish();
    EXPECT_TRUE(errors.empty()) << errors.size() << " failed reads, first: " << errors.front();
    // No request of the mount was refused for its key during any of this.
    const std::string stats = fx.emulator().stats_text();
    EXPECT_EQ(stats.find("\"403\""), std::string::npos) << stats;
    EXPECT_GT(fx.count("GetObject"), 0u);
}

TEST_F(CredentialsTest, MissingFileAtBringUpEndsTheStart) {
    const std::string missing = (_etc / "no-such-dir" / "credentials").string();
    EXPECT_EQ(fx.run_to_exit(fx.bucket(), {"credentials=" + missing}), 1);
    EXPECT_THAT(fx.daemon_stderr(),
                HasSubstr("load credentials failed: [code=-13 msg=open credentials " + missing +
                          " failed: No such file or directory]"));
    EXPECT_FALSE(fx.left_mounted());
    // A file without the secret key is refused the same way, before any request.
    ASSERT_TRUE(replace_file(_path, "kuc_access_key_id = test-ak\n"));
    fx.emulator().reset_stats();
    EXPECT_EQ(fx.run_to_exit(fx.bucket(), {"credentials=" + _path}), 1);
    EXPECT_THAT(fx.daemon_stderr(), HasSubstr("load credentials failed: [code=-22"));
    EXPECT_EQ(fx.emulator().stats_total(), 0u);
}

// In the background the daemon forks after bring-up; the reload thread must run in the process
// that serves the mount.
TEST_F(CredentialsTest, ReloadThreadRunsInTheBackgroundDaemon) {
    ASSERT_TRUE(replace_file(_path, credentials("test-ak", "test-sk")));
    const std::string mnt = (_etc / "mnt").string();
    const std::string logfile = (_etc / "fs.log").string();
    std::filesystem::create_directory(mnt);
    const std::string cmd = std::string(TOVFS2_BIN) + " " + fx.bucket() + " '" + mnt +
                            "' -o endpoint=" + fx.emulator().url() + ",credentials=" + _path +
                            ",logfile=" + logfile + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    struct Unmount {
        std::string mnt;
        ~Unmount() {
            const std::string cmd =
                "fusermount3 -u '" + mnt + "' 2>/dev/null || umount -l '" + mnt + "' 2>/dev/null";
            const int rc = std::system(cmd.c_str());
            (void)rc;
        }
    } unmount{mnt};
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    LogWatch bg([&] {
        std::ifstream in(logfile);
        return std::string(std::istreambuf_iterator<char>(in), {});
    });
    ASSERT_TRUE(fx.emulator().put_keys(R"([{"ak":"test-ak","sk":"test-sk"},
                                          {"ak":"bg-ak","sk":"bg-sk"}])") == 204);
    ASSERT_TRUE(replace_file(_path, credentials("bg-ak", "bg-sk")));
    EXPECT_TRUE(bg.wait_for(kRebuilt, seconds(5))) << bg.since_mark();
    EXPECT_THAT(bg.since_mark(), HasSubstr("[cfg]"));
}

}  // namespace
}  // namespace zarvo::tov::test
