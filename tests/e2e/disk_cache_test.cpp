// The disk cache (cache_dir) through a mount: a second mount reads what the first read without a
// GET; another client's replacement is read anew once the metadata expired; changes made through
// the mount are never answered from old blocks; the directory stays within cache_size, survives
// a daemon killed while filling it, and a full filesystem under it only costs the cache; a
// second mount of the same directory, and directories that cannot serve, are refused at start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

namespace zarvo::tov::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;

// Bytes of the regular files below `dir`, as they take space on disk.
std::int64_t dir_usage(const fs::path& dir) {
    std::int64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            total += static_cast<std::int64_t>(st.st_blocks) * 512;
        }
    }
    return total;
}

std::string cat(const MountFixture& fx, const std::string& rel) {
    int status = -1;
    std::string out = fx.sh("cat '" + rel + "'", &status);
    return status == 0 ? out : "cat failed";
}

class DiskCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    std::vector<std::string> cache_options(std::vector<std::string> more = {}) {
        more.push_back("cache_dir=" + cache.str());
        return more;
    }

    // Reads every pattern object through the mount; empty when all were byte-exact.
    std::string read_all(const std::vector<std::pair<std::string, std::uint64_t>>& objects) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            const auto& [key, size] = objects[i];
            std::string err = check_pattern_file(fx.path(key), 100 + i, size);
            if (!err.empty()) return key + ": " + err;
        }
        return "";
    }

    // The samples whose names start with `prefix` of the metrics endpoint of the last mount
    // (metrics=0): by default the disk cache's.
    std::map<std::string, double> disk_cache_metrics(
        const std::string& prefix = "tovfs2_disk_cache_") {
        static const std::regex line(R"(metrics endpoint: (http://127\.0\.0\.1:\d+/metrics))");
        const std::string log = fx.log_text();
        std::string url;
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
            url = (*it)[1].str();
        }
        std::map<std::string, double> out;
        if (url.empty()) return out;
        HttpResult r = http_exchange("GET", url, {}, "");
        for (const auto& [name, v] : parse_exposition(r.body)) {
            if (name.rfind(prefix, 0) == 0) out[name] = v;
        }
        return out;
    }

    MountFixture fx;
    TempDir cache{"tovfs2-disk-cache"};
};

TEST_F(DiskCacheTest, SecondMountReadsWithoutGet) {
    // Small objects in one block, one across many blocks with a short last one.
    const std::vector<std::pair<std::string, std::uint64_t>> objects = {
        {"data/a", kMiB}, {"data/b", kMiB}, {"data/c", 3000}, {"data/big", 41 * kMiB + 5}};
    for (std::size_t i = 0; i < objects.size(); ++i) {
        ASSERT_TRUE(
            put_pattern(fx.emulator(), fx.bucket(), objects[i].first, objects[i].second, 100 + i));
    }
    ASSERT_TRUE(fx.mount(fx.bucket(), cache_options())) << fx.daemon_stderr();
    ASSERT_EQ(read_all(objects), "");
    fx.unmount();

    struct Case {
        const char* name;
        const char* before;  // run first: how the mount learns of the names
    };
    const Case cases[] = {{"by lookup", ""}, {"after a listing", "ls -l data >/dev/null"}};
    std::uint64_t total = 0;
    for (const auto& [key, size] : objects) total += size;
    for (const Case& c : cases) {
        ASSERT_TRUE(fx.mount(fx.bucket(), cache_options({"metrics=0"}))) << fx.daemon_stderr();
        ASSERT_TRUE(fx.emulator().reset_stats());
        if (*c.before) fx.sh(c.before);
        EXPECT_EQ(read_all(objects), "") << c.name;
        EXPECT_EQ(fx.count("GetObject"), 0u) << c.name;
        // The lookup's pair of HEADs (object and directory marker) once per name at most.
        EXPECT_LE(fx.count("HeadObject"), 2 * (objects.size() + 1)) << c.name;
        auto m = disk_cache_metrics();
        EXPECT_EQ(m.count("tovfs2_disk_cache_misses_total"), 1u) << c.name;
        EXPECT_EQ(m.count("tovfs2_disk_cache_evictions_total"), 1u) << c.name;
        EXPECT_GT(m["tovfs2_disk_cache_hits_total"], 0) << c.name;
        EXPECT_GE(m["tovfs2_disk_cache_read_bytes_total"], static_cast<double>(total)) << c.name;
        EXPECT_GE(m["tovfs2_disk_cache_bytes"], static_cast<double>(total)) << c.name;
        fx.unmount();
    }
}

TEST_F(DiskCacheTest, AnotherClientsReplacementIsReadAfterMetaExpires) {
    struct Case {
        const char* name;
        std::uint64_t size;
        const char* between;  // run after the replacement, before the read
        bool remount;
    };
    const Case cases[] = {
        {"same size", kMiB, "", false},
        {"same size, listed", kMiB, "ls -l >/dev/null", false},
        {"same size, several blocks", 9 * kMiB, "", false},
        {"same size, next mount", kMiB, "", true},
        {"shorter", kMiB, "", false},
    };
    ASSERT_TRUE(fx.mount(fx.bucket(), cache_options({"meta_expires=1"}))) << fx.daemon_stderr();
    int n = 0;
    for (const Case& c : cases) {
        const std::string key = "r" + std::to_string(n++);
        ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), key, c.size, 1));
        ASSERT_EQ(check_pattern_file(fx.path(key), 1, c.size), "") << c.name;
        ASSERT_EQ(check_pattern_file(fx.path(key), 1, c.size), "") << c.name;  // from the cache
        const std::uint64_t new_size = std::string(c.name) == "shorter" ? c.size - 1 : c.size;
        ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), key, new_size, 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (c.remount) {
            fx.unmount();
            ASSERT_TRUE(fx.mount(fx.bucket(), cache_options({"meta_expires=1"})));
        }
        if (*c.between) fx.sh(c.between);
        EXPECT_EQ(check_pattern_file(fx.path(key), 2, new_size), "") << c.name;
    }
}

TEST_F(DiskCacheTest, AppendableObjectIsReadAsItGrowsAndNotKept) {
    // As without the cache: the same bytes, the same GETs, and nothing kept.
    std::uint64_t gets[2] = {};
    for (int with_cache = 0; with_cache < 2; ++with_cache) {
        const std::string key = "log" + std::to_string(with_cache);
        const std::string first = pattern_bytes(3, 0, 300000);
        const std::string more = pattern_bytes(4, 0, 5000);
        ASSERT_TRUE(append_object(fx.emulator(), fx.bucket(), key, first, 0));
        ASSERT_TRUE(fx.mount(fx.bucket(), with_cache ? cache_options({"meta_expires=1"})
                                                     : std::vector<std::string>{"meta_expires=1"}))
            << fx.daemon_stderr();
        ASSERT_EQ(cat(fx, key), first);
        ASSERT_TRUE(append_object(fx.emulator(), fx.bucket(), key, more, first.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(fx.emulator().reset_stats());
        EXPECT_EQ(cat(fx, key), first + more);
        gets[with_cache] = fx.count("GetObject");
        fx.unmount();
    }
    EXPECT_EQ(gets[1], gets[0]);
    EXPECT_EQ(dir_usage(cache.path() / "data"), 0);

    // A small read of it fetches what was asked, not a whole block.
    ASSERT_TRUE(fx.mount(fx.bucket(), cache_options({"direct_io", "metrics=0"})));
    int status = -1;
    EXPECT_EQ(fx.sh("dd if=log1 bs=4096 skip=20 count=1 status=none | wc -c", &status), "4096\n");
    EXPECT_EQ(status, 0);
    const auto m = disk_cache_metrics("tovfs2_store_read_bytes_total");
    EXPECT_GT(m.at("tovfs2_store_read_bytes_total"), 0);
    EXPECT_LE(m.at("tovfs2_store_read_bytes_total"), 2 * 4096);
}

TEST_F(DiskCacheTest, ChangesThroughTheMountAreNeverReadFromOldBlocks) {
    const std::string old_bytes(300000, 'o');
    const std::string new_bytes(300000, 'n');
    struct Case {
        const char* name;
        const char* change;  // shell command in the mount
        const char* read;    // what is read afterwards
        std::string want;
    };
    const Case cases[] = {
        {"overwritten, same size", "cp new f", "f", new_bytes},
        {"truncated", "truncate -s 1000 f", "f", std::string(1000, 'o')},
        {"renamed over", "cp new g && mv g f", "f", new_bytes},
        {"removed and made anew", "rm f && cp new f", "f", new_bytes},
        {"renamed away, read under its new name", "mv f h", "h", old_bytes},
    };
    ASSERT_TRUE(fx.mount(fx.bucket(), cache_options({"meta_expires=60"}))) << fx.daemon_stderr();
    int n = 0;
    for (const Case& c : cases) {
        const std::string dir = "w" + std::to_string(n++);
        ASSERT_TRUE(fx.put(dir + "/f", old_bytes));
        ASSERT_TRUE(fx.put(dir + "/new", new_bytes));
        ASSERT_EQ(cat(fx, dir + "/f"), old_bytes) << c.name;
        ASSERT_EQ(cat(fx, dir + "/f"), old_bytes) << c.name;  // now from the cache
        int status = -1;
        fx.sh("cd " + dir + " && " + c.change, &status);
        ASSERT_EQ(status, 0) << c.name;
        EXPECT_EQ(cat(fx, dir + "/" + c.read), c.want) << c.name;
    }
    // And on the next mount, which finds the old blocks only if they were kept.
    fx.unmount();
    ASSERT_TRUE(fx.mount(fx.bucket(), cache_options())) << fx.daemon_stderr();
    n = 0;
    for (const Case& c : cases) {
        const std::string dir = "w" + std::to_string(n++);
        EXPECT_EQ(cat(fx, dir + "/" + c.read), c.want) << c.name << ", next mount";
    }
}

TEST_F(DiskCacheTest, StaysWithinCacheSize) {
    constexpr std::int64_t kSize = 8 * kMiB;
    constexpr std::int64_t kBlock = kMiB;
    // Three times the cache size, in objects of several blocks.
    std::vector<std::pair<std::string, std::uint64_t>> objects;
    for (int i = 0; i < 6; ++i) objects.push_back({"s/" + std::to_string(i), 4 * kMiB});
    for (std::size_t i = 0; i < objects.size(); ++i) {
        ASSERT_TRUE(
            put_pattern(fx.emulator(), fx.bucket(), objects[i].first, objects[i].second, 100 + i));
    }
    ASSERT_TRUE(
        fx.mount(fx.bucket(), cache_options({"cache_size=8M", "block_size=1M", "metrics=0"})))
        << fx.daemon_stderr();
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> peak{0};
    std::thread watch([&] {
        while (!done) {
            peak = std::max(peak.load(), dir_usage(cache.path()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const std::string err = read_all(objects);
    const std::string again = read_all(objects);
    done = true;
    watch.join();
    EXPECT_EQ(err, "");
    EXPECT_EQ(again, "");
    RecordProperty("peak_bytes", std::to_string(peak.load()));
    EXPECT_GT(peak.load(), kSize / 2);
    EXPECT_LE(peak.load(), kSize + kBlock);
    auto m = disk_cache_metrics();
    EXPECT_GT(m["tovfs2_disk_cache_evictions_total"], 0);
    EXPECT_GT(m["tovfs2_disk_cache_misses_total"], 0);
    EXPECT_GT(m["tovfs2_disk_cache_bytes"], 0);
    EXPECT_LE(m["tovfs2_disk_cache_bytes"], kSize);
}

TEST_F(DiskCacheTest, DaemonKilledWhileFillingLeavesNothingWrong) {
    constexpr std::uint64_t kSize = 96 * kMiB;
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "big", kSize, 7));
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "small", 2 * kMiB + 3, 8));
    // Slow answers keep the fill going when the daemon is killed.
    ASSERT_TRUE(fx.emulator().set_faults(R"([{"op":"GetObject","delay_ms":30,"probability":1}])"));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(fx.mount(fx.bucket(), cache_options())) << fx.daemon_stderr();
        const pid_t daemon = find_daemon_pid(fx.path());
        ASSERT_GT(daemon, 0);
        std::thread reader([&] { fx.sh("cat big small >/dev/null 2>&1"); });
        // Killed once some blocks are kept, while others are being written.
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (dir_usage(cache.path()) < static_cast<std::int64_t>((8 + 8 * round) * kMiB) &&
               Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(daemon, SIGKILL);
        fx.unmount();
        reader.join();
    }
    ASSERT_TRUE(fx.emulator().clear_faults());
    ASSERT_TRUE(fx.mount(fx.bucket(), cache_options())) << fx.daemon_stderr();
    EXPECT_EQ(check_pattern_file(fx.path("big"), 7, kSize), "");
    EXPECT_EQ(check_pattern_file(fx.path("small"), 8, 2 * kMiB + 3), "");
    fx.unmount();
    // Everything read came from kept blocks the second time, or from the store.
    ASSERT_TRUE(fx.mount(fx.bucket(), cache_options())) << fx.daemon_stderr();
    ASSERT_TRUE(fx.emulator().reset_stats());
    EXPECT_EQ(check_pattern_file(fx.path("big"), 7, kSize), "");
    EXPECT_EQ(fx.count("GetObject"), 0u);
    for (const auto& e : fs::recursive_directory_iterator(cache.path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

// A small filesystem of its own for the cache, unmounted at the end.
class TmpfsDir {
  public:
    explicit TmpfsDir(const std::string& size, unsigned long flags = 0) {
        ok = ::mount("tovfs2-cache-test", dir.str().c_str(), "tmpfs", flags,
                     ("size=" + size).c_str()) == 0;
    }
    ~TmpfsDir() {
        if (ok) ::umount2(dir.str().c_str(), MNT_DETACH);
    }
    TempDir dir{"tovfs2-cache-tmpfs"};
    bool ok = false;
};

TEST_F(DiskCacheTest, FullFilesystemOnlyCostsTheCache) {
    TmpfsDir small("16m");
    ASSERT_TRUE(small.ok) << std::strerror(errno);
    const std::vector<std::pair<std::string, std::uint64_t>> objects = {
        {"f/a", 3 * kMiB}, {"f/b", 9 * kMiB}, {"f/c", 5 * kMiB + 1}};
    for (std::size_t i = 0; i < objects.size(); ++i) {
        ASSERT_TRUE(
            put_pattern(fx.emulator(), fx.bucket(), objects[i].first, objects[i].second, 100 + i));
    }
    ASSERT_TRUE(fx.mount(fx.bucket(), {"cache_dir=" + small.dir.str()})) << fx.daemon_stderr();
    // Another program fills the filesystem after the cache opened.
    fx.sh("dd if=/dev/zero of='" + small.dir.str() + "/filler' bs=1M 2>/dev/null");
    EXPECT_EQ(read_all(objects), "");
    EXPECT_EQ(read_all(objects), "");
    const std::string log = fx.log_text();
    // The size was capped at what the filesystem had free; the failing writes were logged once.
    EXPECT_NE(log.find("cache_size lowered to"), std::string::npos);
    std::size_t warnings = 0;
    for (auto at = log.find("cannot keep blocks in"); at != std::string::npos;
         at = log.find("cannot keep blocks in", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
}

TEST_F(DiskCacheTest, SecondMountOfOneCacheDirIsRefused) {
    // The first one in the background: the lock must outlive the process that took it, which
    // exits once the daemon forked off.
    fx.set_foreground(false);
    ASSERT_TRUE(fx.mount(fx.bucket(), cache_options())) << fx.daemon_stderr();
    MountFixture other;
    ASSERT_TRUE(other.emulator().ok());
    EXPECT_EQ(other.run_to_exit(other.bucket(), cache_options()), 1);
    EXPECT_NE(other.daemon_stderr().find("in use by another tovfs2 mount"), std::string::npos)
        << other.daemon_stderr();
    EXPECT_FALSE(other.left_mounted());
    // The first one still serves, and once it is gone the directory is free again.
    ASSERT_TRUE(fx.put("x", "still here"));
    EXPECT_EQ(cat(fx, "x"), "still here");
    fx.unmount();
    for (int i = 0; i < 100 && find_daemon_pid(fx.path()) > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(other.mount(other.bucket(), cache_options())) << other.daemon_stderr();
}

TEST_F(DiskCacheTest, UnusableCacheDirStopsTheStart) {
    TempDir parent{"tovfs2-cache-bad"};
    std::ofstream(parent / "file") << "a file";
    TmpfsDir read_only("1m", MS_RDONLY);
    ASSERT_TRUE(read_only.ok) << std::strerror(errno);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* message;
    };
    const Case cases[] = {
        {"missing", {"cache_dir=" + (parent / "missing").string()}, "unable to access"},
        {"a file", {"cache_dir=" + (parent / "file").string()}, "is not a directory"},
        {"read-only", {"cache_dir=" + read_only.dir.str()}, "is not writable"},
        {"inside the mount point", {"cache_dir=" + fx.path()}, "inside mountpoint"},
        {"size not a size", {"cache_dir=" + parent.str(), "cache_size=lots"}, "cache_size"},
        {"size below 1 MiB", {"cache_dir=" + parent.str(), "cache_size=100K"}, "cache_size"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fx.run_to_exit(fx.bucket(), c.options), 1) << c.name;
        EXPECT_NE(fx.daemon_stderr().find(c.message), std::string::npos)
            << c.name << ": " << fx.daemon_stderr();
    }
}

}  // namespace
}  // namespace zarvo::tov::test
