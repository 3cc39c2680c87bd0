// tovfs2 run as a system tool: mounted from an fstab line by mount(8) and unmounted by umount,
// options meant for mount(8) ignored, messages of a daemon in the background in the system log,
// and the metrics endpoint counting exactly the requests the store saw.
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator_test_client.h"
#include "support/metrics_text.h"
#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace zarvo::tov::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1 << 20;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int run(const std::string& command) {
    int rc = std::system(command.c_str());
    return rc == -1 ? -1 : WEXITSTATUS(rc);
}

Json::Value parse_json(const std::string& text) {
    Json::Value root;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &root, &errs);
    return root;
}

// --- fstab -------------------------------------------------------------------------------

// mount(8) clears PATH before it runs the FUSE mount helper, whose shell then finds `tovfs2`
// on the default path only. The script runs in a private mount namespace where the build's
// binary is bound over /usr/local/sbin, the first directory of that path; the mount made
// there is private to the namespace as well, so the script also drives it and unmounts it.
constexpr const char* kFstabScript = R"SH(
bin=$1 fstab=$2 mnt=$3 out=$4
mount --bind "$bin" /usr/local/sbin || exit 3
trap 'umount -l "$mnt" 2>/dev/null' EXIT
mount -T "$fstab" "$mnt" 2>"$out/mount.err"; echo "mount=$?" >>"$out/steps"
grep " $mnt " /proc/self/mountinfo >"$out/mountinfo"
daemon=
for p in /proc/[0-9]*; do
    if { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -q "^tovfs2 .* $mnt "; then daemon=${p#/proc/}; fi
done
echo "daemon=$daemon" >>"$out/steps"
cat "$mnt/hello.txt" >"$out/read"
echo "written through fstab" >"$mnt/new.txt"; echo "write=$?" >>"$out/steps"
umount "$mnt"; echo "umount=$?" >>"$out/steps"
# An unmounted daemon ends by itself.
i=0
while [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then echo "daemon_ended=no" >>"$out/steps"; else echo "daemon_ended=yes" >>"$out/steps"; fi
)SH";

TEST(FstabTest, MountAndUmountFromAnFstabLine) {
    if (access("/usr/local/sbin", F_OK) != 0 || run("command -v unshare >/dev/null") != 0) {
        GTEST_SKIP() << "needs unshare(1) and /usr/local/sbin";
    }
    MountFixture fx;
    ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
    ASSERT_TRUE(fx.put("hello.txt", "hello from the store"));
    TempDir dir("tovfs2-fstab");
    const std::string bin = (dir / "bin").string();
    const std::string mnt = (dir / "mnt").string();
    ASSERT_EQ(
        run("mkdir -p '" + bin + "' '" + mnt + "' && ln -s '" TOVFS2_BIN "' '" + bin + "/tovfs2'"),
        0);
    const std::string credentials = (dir / "credentials").string();
    write_file(credentials, "kuc_access_key_id = " + fx.emulator().options().ak +
                                "\nkuc_secret_access_key = " + fx.emulator().options().sk + "\n");
    // The documented line, with this test's bucket, mount point, emulator and keys.
    std::string line;
    {
        std::ifstream doc(TOVFS2_SOURCE_DIR "/docs/examples/fstab");
        while (std::getline(doc, line) && (line.empty() || line[0] == '#')) {
        }
    }
    const std::pair<std::string, std::string> substitutions[] = {
        {"my-bucket", fx.bucket()},
        {"/mnt/data", mnt},
        {"https://tov.example.com", fx.emulator().url()},
        {"/etc/tovfs2/credentials", credentials}};
    for (const auto& [from, to] : substitutions) {
        const size_t at = line.find(from);
        ASSERT_NE(at, std::string::npos) << from << " not in the documented line: " << line;
        line.replace(at, from.size(), to);
    }

    struct Case {
        const char* what;
        std::string line;
    };
    const Case cases[] = {
        {"documented line", line},
        // What else fstab lines carry for mount(8) and systemd.
        {"mount(8) options",
         std::regex_replace(line, std::regex(" _netdev,"),
                            " _netdev,noauto,nofail,user,rw,nodev,nosuid,x-systemd.automount,"
                            "x-systemd.mount-timeout=30,comment=tovfs2,")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = (dir / c.what).string();
        ASSERT_EQ(run("mkdir -p '" + out + "'"), 0);
        const std::string fstab = out + "/fstab";
        write_file(fstab, "# test\n" + c.line + "\n");
        write_file(out + "/script.sh", kFstabScript);
        const int rc = run("unshare -m --propagation private /bin/sh '" + out + "/script.sh' '" +
                           bin + "' '" + fstab + "' '" + mnt + "' '" + out + "'");
        ASSERT_EQ(rc, 0) << read_file(out + "/steps");
        const std::string steps = read_file(out + "/steps");
        EXPECT_NE(steps.find("mount=0\n"), std::string::npos)
            << steps << read_file(out + "/mount.err");
        EXPECT_EQ(steps.find("daemon=\n"), std::string::npos) << steps;
        EXPECT_NE(steps.find("write=0\n"), std::string::npos) << steps;
        EXPECT_NE(steps.find("umount=0\n"), std::string::npos) << steps;
        EXPECT_NE(steps.find("daemon_ended=yes\n"), std::string::npos) << steps;
        const std::string mountinfo = read_file(out + "/mountinfo");
        EXPECT_NE(mountinfo.find(" - fuse.tovfs2 tovfs2 "), std::string::npos) << mountinfo;
        EXPECT_NE(mountinfo.find("allow_other"), std::string::npos) << mountinfo;
        EXPECT_EQ(read_file(out + "/read"), "hello from the store");
        EXPECT_EQ(get_object(fx.emulator(), fx.bucket(), "new.txt").value_or(""),
                  "written through fstab\n");
        ASSERT_TRUE(delete_object(fx.emulator(), fx.bucket(), "new.txt"));
    }
    // Nothing stays mounted outside the namespace either.
    EXPECT_FALSE(in_mountinfo(mnt));
}

// A command line copied from fstab, or started by another mount helper, may carry options
// only mount(8) acts on; the daemon mounts all the same.
TEST(FstabTest, MountOnlyOptionsOnTheCommandLine) {
    MountFixture fx;
    ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
    ASSERT_TRUE(fx.put("a.txt", "a"));
    ASSERT_TRUE(fx.mount(fx.bucket(), {"_netdev,noauto,nofail,auto,user,users,nouser,owner,group",
                                       "defaults,x-systemd.automount,comment=x,rw,nodev,nosuid"}))
        << fx.daemon_stderr();
    EXPECT_EQ(fx.sh("cat a.txt"), "a");
}

// --- messages in the background -----------------------------------------------------------

// Collects the datagrams sent to a socket standing in for /dev/log, on its own thread.
class SyslogReceiver {
  public:
    explicit SyslogReceiver(const std::string& path) {
        _fd = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        _bound = ::bind(_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        _thread = std::thread([this] { loop(); });
    }
    ~SyslogReceiver() {
        _stop = true;
        _thread.join();
    }
    bool bound() const { return _bound; }
    std::vector<std::string> lines() {
        std::lock_guard lock(_mtx);
        return _lines;
    }
    // The first datagram containing `text`, waiting up to `timeout`.
    std::string wait_for(const std::string& text, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            for (const std::string& line : lines()) {
                if (line.find(text) != std::string::npos) return line;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

  private:
    void loop() {
        while (!_stop) {
            pollfd p{_fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(_fd.get(), buf, sizeof(buf), 0);
            if (n <= 0) continue;
            std::lock_guard lock(_mtx);
            _lines.emplace_back(buf, static_cast<size_t>(n));
        }
    }

    UniqueFd _fd;
    bool _bound = false;
    std::atomic<bool> _stop{false};
    std::mutex _mtx;
    std::vector<std::string> _lines;  // guarded by _mtx
    std::thread _thread;
};

// A daemon started in the background, its system log pointed at a socket of the test.
class BackgroundMessagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(syslog.bound()) << socket_path;
        ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
        ASSERT_TRUE(fx.put("a.txt", "a"));
        fx.set_foreground(false);
    }

    bool mount() {
        ::setenv("TOVFS2_SYSLOG_SOCKET", socket_path.c_str(), 1);
        const bool mounted = fx.mount(fx.bucket());
        ::unsetenv("TOVFS2_SYSLOG_SOCKET");
        return mounted;
    }

    TempDir dir{"tovfs2-syslog"};
    const std::string socket_path = (dir / "log.sock").string();
    SyslogReceiver syslog{socket_path};
    MountFixture fx;
};

TEST_F(BackgroundMessagesTest, WithoutLogFileTheyGoToSyslog) {
    fx.set_log_file(false);
    ASSERT_TRUE(mount()) << fx.daemon_stderr();

    const std::string init = syslog.wait_for("fuse init", std::chrono::seconds(15));
    ASSERT_FALSE(init.empty()) << "no fuse init line among " << syslog.lines().size()
                               << " datagrams";
    RecordProperty("fuse_init_datagram", init);
    // Facility daemon (3), severity info (6); the ident and the process id of the daemon.
    EXPECT_TRUE(std::regex_search(init, std::regex(R"(^<30>\w{3} [ 0-9]\d \d\d:\d\d:\d\d )"
                                                   R"(tovfs2\[\d+\]: \[INFO\] \[fw-\d+\] )")))
        << init;
    // Later work is logged there too, from the client library as well.
    EXPECT_EQ(fx.sh("cat a.txt"), "a");
    EXPECT_FALSE(syslog.wait_for("request finished, GET", std::chrono::seconds(10)).empty());

    // The start-up messages before the fork stay on standard error, and only there.
    fx.unmount();
    const std::string err = fx.daemon_stderr();
    EXPECT_NE(err.find("mounting " + fx.path()), std::string::npos) << err;
    EXPECT_EQ(err.find("fuse init"), std::string::npos) << err;
    for (const std::string& line : syslog.lines()) {
        EXPECT_EQ(line.find("mounting "), std::string::npos) << line;
    }
}

TEST_F(BackgroundMessagesTest, WithLogFileNothingChanges) {
    ASSERT_TRUE(mount()) << fx.daemon_stderr();
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (fx.log_text().find("fuse init") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(fx.log_text().find("fuse init"), std::string::npos);
    EXPECT_EQ(fx.sh("cat a.txt"), "a");
    fx.unmount();
    // The client library writes its own file beside the log: nothing reaches the system log.
    EXPECT_TRUE(syslog.lines().empty()) << syslog.lines().front();
}

// --- metrics ------------------------------------------------------------------------------

class MetricsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    // The endpoint's address from the daemon's log.
    std::string metrics_url() {
        std::smatch m;
        const std::string log = fx.log_text();
        static const std::regex line(R"(metrics endpoint: (http://127\.0\.0\.1:\d+/metrics))");
        return std::regex_search(log, m, line) ? m[1].str() : std::string();
    }

    std::map<std::string, double> scrape(const std::string& url) {
        HttpResult r = http_exchange("GET", url, {}, "");
        EXPECT_EQ(r.status, 200);
        return parse_exposition(r.body);
    }

    MountFixture fx;
};

// `cat` of a 256 MiB file, `cp -r` of small files and `mv` of their directory: the daemon's
// request counts by operation and by status equal the store's own counts once it is idle.
TEST_F(MetricsTest, CountsMatchTheStore) {
    constexpr std::uint64_t kBig = 256 * kMiB;
    constexpr int kSmallFiles = 40;
    constexpr std::uint64_t kSmallSize = 4096;
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "big", kBig, 3));
    TempDir local("tovfs2-small");
    for (int i = 0; i < kSmallFiles; ++i) {
        write_file((local / ("f" + std::to_string(i))).string(), pattern_bytes(i, 0, kSmallSize));
    }
    ASSERT_TRUE(fx.emulator().reset_stats());
    ASSERT_TRUE(fx.mount(fx.bucket(), {"metrics=0"})) << fx.daemon_stderr();
    const std::string url = metrics_url();
    ASSERT_FALSE(url.empty()) << fx.log_text();

    // Scrapes while the file is read see the reads grow.
    std::atomic<bool> done{false};
    std::string cat_result;
    std::thread reader([&] {
        cat_result = check_pattern_command("cat '" + fx.path("big") + "'", 3, kBig);
        done = true;
    });
    std::vector<double> gets;
    while (!done) {
        gets.push_back(sum_samples(scrape(url), "tovfs2_store_requests_total", "op=\"GetObject\""));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reader.join();
    EXPECT_EQ(cat_result, "");
    for (size_t i = 1; i < gets.size(); ++i) EXPECT_LE(gets[i - 1], gets[i]);

    int status = -1;
    fx.sh("cp -r '" + local.str() + "' small && mv small moved", &status);
    ASSERT_EQ(status, 0);

    // Compared once both sides stop changing: the daemon sends nothing while idle.
    Json::Value store;
    std::map<std::string, double> ours;
    auto matches = [&] {
        store = parse_json(fx.emulator().stats_text());
        ours = scrape(url);
        for (const std::string& op : store["ops"].getMemberNames()) {
            if (sum_samples(ours, "tovfs2_store_requests_total", "op=\"" + op + "\"") !=
                store["ops"][op].asDouble()) {
                return false;
            }
        }
        return sum_samples(ours, "tovfs2_store_requests_total") == store["total"].asDouble();
    };
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!matches() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(sum_samples(ours, "tovfs2_store_requests_total"), store["total"].asDouble());
    for (const std::string& op : store["ops"].getMemberNames()) {
        EXPECT_EQ(sum_samples(ours, "tovfs2_store_requests_total", "op=\"" + op + "\""),
                  store["ops"][op].asDouble())
            << op;
    }
    for (const std::string& code : store["statuses"].getMemberNames()) {
        EXPECT_EQ(sum_samples(ours, "tovfs2_store_requests_total", "status=\"" + code + "\""),
                  store["statuses"][code].asDouble())
            << "status " << code;
    }
    // What the run was made of, so that the comparison above is not one of zeros.
    EXPECT_GE(store["ops"]["GetObject"].asUInt64(), kBig / (4 * kMiB));
    EXPECT_GE(store["ops"]["PutObject"].asUInt64(), static_cast<uint64_t>(kSmallFiles));
    EXPECT_GE(store["ops"]["RenameObject"].asUInt64(), static_cast<uint64_t>(kSmallFiles));
    EXPECT_EQ(sum_samples(ours, "tovfs2_store_request_duration_seconds_count"),
              store["total"].asDouble());

    EXPECT_GE(ours["tovfs2_store_read_bytes_total"], static_cast<double>(kBig));
    EXPECT_EQ(ours["tovfs2_store_written_bytes_total"],
              static_cast<double>(kSmallFiles * kSmallSize));
    EXPECT_GT(ours["tovfs2_cache_hits_total"], 0);
    EXPECT_GE(ours["tovfs2_renamed_objects_total"], kSmallFiles);
    EXPECT_EQ(ours["tovfs2_open_files"], 0);
    EXPECT_EQ(ours["tovfs2_uploads_in_progress"], store["uploads_in_progress"].asDouble());
    EXPECT_EQ(ours["tovfs2_dir_renames_in_progress"], 0);
    EXPECT_EQ(ours["tovfs2_memory_limit_bytes"], 1024.0 * kMiB);
    EXPECT_GT(ours[R"(tovfs2_memory_pool_bytes{pool="read"})"], 0);
    EXPECT_EQ(ours["tovfs2_store_throttled_total"], 0);
}

// Throttling answers that the client library retries are requests the store saw: counted by
// their status and as throttled.
TEST_F(MetricsTest, RetriedThrottlingAnswersAreCounted) {
    ASSERT_TRUE(fx.put("a.txt", "abc"));
    ASSERT_TRUE(fx.mount(fx.bucket(), {"metrics=0"})) << fx.daemon_stderr();
    const std::string url = metrics_url();
    ASSERT_FALSE(url.empty()) << fx.log_text();
    ASSERT_TRUE(fx.emulator().set_faults(
        R"({"op": "GetObject", "status": 503, "code": "SlowDown", "retry_after": 0, "count": 2})"));
    EXPECT_EQ(fx.sh("cat a.txt"), "abc");
    auto s = scrape(url);
    EXPECT_EQ(s[R"(tovfs2_store_requests_total{op="GetObject",status="503"})"], 2);
    EXPECT_EQ(s[R"(tovfs2_store_throttled_total{op="GetObject"})"], 2);
    EXPECT_GE(s[R"(tovfs2_store_requests_total{op="GetObject",status="206"})"], 1);
}

}  // namespace
}  // namespace zarvo::tov::test
