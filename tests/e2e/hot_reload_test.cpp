// Changing tuning values while mounted: each of the 27 keys of the hot-loading file is applied
// from the file (its log line, and its effect where the behaviour exists), refused values leave
// the old one, keys outside the table change nothing, two edits within one second both count,
// and the keys that need a new store client rebuild it under running reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_watch.h"
#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace zarvo::tov::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr char kRebuilt[] = "recreate tov client for changed settings: ret=0";

class HotReloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
        _conf = (_etc / "hot_loading.conf").string();
    }

    // Memory files up to two parts, so that a sequential run may leave memory at the end of its
    // first part or stay, as seq_write_count and seq_write_size decide.
    bool mount() {
        return fx.mount(fx.bucket(), {"hot_loading_conf=" + _conf, "max_mem_file_size=32M"});
    }

    // Rewrites the hot-loading file and waits for every line of `expect` in the log.
    void apply(const std::string& text, const std::vector<std::string>& expect) {
        log.mark();
        ASSERT_TRUE(replace_file(_conf, text));
        for (const auto& line : expect) {
            ASSERT_TRUE(log.wait_for(line)) << "missing: " << line << "\nafter:\n"
                                            << log.since_mark();
        }
    }

    // GetObject requests of one sequential read of `key` (pattern `seed`, `size` bytes).
    std::uint64_t gets_of_read(const std::string& key, std::uint64_t seed, std::uint64_t size) {
        fx.emulator().reset_stats();
        EXPECT_EQ(
            check_pattern_command("dd if='" + fx.path(key) + "' bs=1M 2>/dev/null", seed, size),
            "");
        return fx.count("GetObject");
    }

    // GetObject requests caused by one 4 KiB read at `offset` of `key`, past the page cache.
    // Blocks the read has cached are fetched in the background: the count is taken once it
    // reached `at_least` (or after a while) and before the file is closed.
    std::uint64_t gets_of_pread(const std::string& key, std::uint64_t seed, off_t offset,
                                std::uint64_t at_least) {
        fx.emulator().reset_stats();
        UniqueFd fd(::open(fx.path(key).c_str(), O_RDONLY | O_DIRECT));
        EXPECT_TRUE(fd.ok()) << std::strerror(errno);
        void* buf = nullptr;
        EXPECT_EQ(::posix_memalign(&buf, 4096, 4096), 0);
        EXPECT_EQ(::pread(fd.get(), buf, 4096, offset), 4096);
        EXPECT_EQ(pattern_mismatch(seed, offset, static_cast<const char*>(buf), 4096), -1);
        std::free(buf);
        const auto deadline = std::chrono::steady_clock::now() + seconds(5);
        while (fx.count("GetObject") < at_least && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(20));
        }
        return fx.count("GetObject");
    }

    // Writes `count` sequential writes of `bs` into a new file `name` and closes it; whether
    // the daemon turned the file from an in-memory image into a stream on the way (after
    // which it takes only further sequential writes), and that it was stored whole.
    bool switched_to_stream(const std::string& name, int kib, int count) {
        log.mark();
        int status = -1;
        fx.sh("dd if=/dev/zero of='" + name + "' bs=" + std::to_string(kib) +
                  "k count=" + std::to_string(count) + " 2>/dev/null",
              &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(fx.sh("stat -c %s '" + name + "'"), std::to_string(kib * 1024 * count) + "\n");
        return log.count("try to switch memory file to seq write key=" + name) > 0;
    }

    // HeadObject requests of three stats of `key`.
    std::uint64_t heads_of_stats(const std::string& key) {
        fx.emulator().reset_stats();
        for (int i = 0; i < 3; ++i) {
            int status = -1;
            fx.sh("stat '" + key + "' >/dev/null", &status);
            EXPECT_EQ(status, 0);
        }
        return fx.count("HeadObject");
    }

    MountFixture fx;
    TempDir _etc{"hot-etc"};
    std::string _conf;
    LogWatch log{[this] { return fx.log_text(); }};
};

struct Row {
    const char* key;
    std::vector<const char*> refused;  // written before the accepted value, in the same file
    const char* value;
    std::vector<std::string> expect;  // log lines of the accepted change
    bool new_client;
    std::function<void()> effect;  // checks the behaviour, after the change is applied
};

TEST_F(HotReloadTest, EveryKeyIsAppliedFromTheFileAndRefusedValuesKeepTheOldOne) {
    constexpr std::uint64_t kFile = 24 * kMiB;  // six 4 MiB blocks
    constexpr std::uint64_t kSmall = 6 * kMiB;  // two blocks
    constexpr off_t kMiddle = 12 * kMiB;        // in the fourth block
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(
            put_pattern(fx.emulator(), fx.bucket(), "f" + std::to_string(i), kFile, 40 + i));
    }
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "six", kSmall, 50));
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "point", kFile, 51));
    ASSERT_TRUE(fx.put("small", "s"));
    ASSERT_TRUE(mount()) << fx.daemon_stderr();

    // Figures under the defaults. None of these takes a buffer of the read pool, which must
    // still be empty when memory_limit drops to one byte: idle buffers are reused whatever
    // the limit.
    // A lone read is neither sequential nor cached around: one ranged GET.
    EXPECT_EQ(gets_of_pread("six", 50, 0, 1), 1u);
    EXPECT_EQ(gets_of_pread("point", 51, kMiddle, 1), 1u);
    // Files written in a few pieces stay in-memory images until their close.
    EXPECT_FALSE(switched_to_stream("before-count", 1024, 17));
    EXPECT_FALSE(switched_to_stream("before-size", 1024, 17));
    ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"HeadObject","status":500})"));
    fx.emulator().reset_stats();
    int failed = -1;
    fx.sh("stat never-seen-1 >/dev/null 2>&1", &failed);
    EXPECT_NE(failed, 0);
    EXPECT_EQ(fx.count("HeadObject"), 2u * (1 + 4));  // key and key/, each with 4 retries
    ASSERT_TRUE(fx.emulator().clear_faults());

    std::uint64_t gets_default = 0;  // a sequential read with read-ahead and memory
    const std::vector<Row> rows = {
        {"memory_limit",
         {"0", "-1", "1Q"},
         "1",
         {"modify memory_limit (1073741824 -> 1)"},
         false,
         [&] {
             // No pool may take a new buffer: the read stays right but fetches no blocks, so
             // every read of the kernel becomes its own GET.
             const std::uint64_t starved = gets_of_read("f0", 40, kFile);
             ::testing::Test::RecordProperty("gets_limit_1b", std::to_string(starved));
             EXPECT_GE(starved, kFile / kMiB);
             // The same read with memory again: whole blocks ahead of the reader.
             apply("memory_limit=1G\n", {"modify memory_limit (1 -> 1073741824)"});
             gets_default = gets_of_read("f1", 41, kFile);
             ::testing::Test::RecordProperty("gets_limit_1g", std::to_string(gets_default));
             EXPECT_LE(gets_default, kFile / (4 * kMiB) + 2);
         }},
        {"preload_strategy",
         {"fast"},
         "off",
         {"preload strategy changed to OFF"},
         false,
         [&] {
             // Without read-ahead every read of the kernel is its own GET.
             const std::uint64_t gets = gets_of_read("f2", 42, kFile);
             ::testing::Test::RecordProperty("gets_off", std::to_string(gets));
             EXPECT_GE(gets, kFile / kMiB);
             EXPECT_GT(gets, 2 * gets_default);
             // Back to read-ahead for the rows below.
             apply("preload_strategy=full\n", {"preload strategy changed to FULL"});
         }},
        {"log_level",
         {"verbose"},
         "debug",
         {"modify log level: INFO -> DEBUG"},
         false,
         [&] {
             log.mark();
             fx.sh("stat small >/dev/null");
             EXPECT_TRUE(log.wait_for("[DEBUG]"));
         }},
        {"sdk_log_level", {"trace"}, "debug", {"sdk log level set to DEBUG"}, false, {}},
        {"log_quota_size",
         {"0", "abc"},
         "2G",
         {"modify log_quota_size (1073741824 -> 2147483648)"},
         false,
         {}},
        {"log_rotate_size",
         {"4G", "1M"},
         "512M",
         {"log_rotate_size too large: 4294967296 bytes, max 2147483647, ignored",
          "modify log_rotate_size (134217728 -> 536870912)"},
         false,
         {}},
        {"full_cache_threshold",
         {"-1"},
         "8M",
         {"modify full_cache_threshold (0 -> 8388608)"},
         false,
         [&] {
             // A file up to the threshold is cached whole at its first read: both blocks.
             EXPECT_EQ(gets_of_pread("six", 50, 0, 2), 2u);
         }},
        {"mem_shrink_interval",
         {"-1", "x"},
         "30",
         {"modify mem_shrink_interval (0 -> 30)"},
         false,
         {}},
        {"meta_expires",
         {"-1", "1.5"},
         "0",
         {"modify meta_expires (1 -> 0)"},
         false,
         [&] {
             const std::uint64_t heads = heads_of_stats("small");
             ::testing::Test::RecordProperty("heads_3_stats_expires_0", std::to_string(heads));
             EXPECT_GE(heads, 3u);
         }},
        {"seq_read_gap", {"-1", "far"}, "8M", {"modify seq_read_gap (0 -> 8388608)"}, false, {}},
        {"seq_read_count", {"2.5"}, "3", {"modify seq_read_count (2 -> 3)"}, false, {}},
        {"point_preload_blocks",
         {"-1", "2,-3"},
         "3:7",
         {"modify point_preload_blocks_forward (0 -> 3)",
          "modify point_preload_blocks_backward (0 -> 7)"},
         false,
         [&] {
             // A lone read in block 4 of a file above the threshold caches blocks 1 to 6
             // around it (three before, up to seven after, within the file).
             EXPECT_GE(gets_of_pread("point", 51, kMiddle, 6), 6u);
         }},
        {"preload_blocks", {"-1"}, "32", {"modify preload_blocks (64 -> 32)"}, false, {}},
        {"preload_init_blocks", {"-2"}, "8", {"modify preload_init_blocks (16 -> 8)"}, false, {}},
        {"preload_queue_depth",
         {"deep"},
         "-1",
         {"modify preload_queue_depth (0 -> -1)"},
         false,
         {}},
        {"seq_write_count",
         {"-1"},
         "10",
         {"modify seq_write_count (1000 -> 10)"},
         false,
         [&] {
             // Seventeen sequential writes: past ten, the file becomes a stream once it passes
             // its first part.
             EXPECT_TRUE(switched_to_stream("after-count", 1024, 17));
         }},
        {"seq_write_size",
         {"-1M"},
         "1M",
         {"modify seq_write_size (0 -> 1048576)"},
         false,
         [&] {
             // Past 1 MiB of sequential writes, the file becomes a stream once it passes its
             // first part.
             EXPECT_TRUE(switched_to_stream("after-size", 1024, 17));
         }},
        {"client_retries",
         {"0", "-1"},
         "1",
         {"modify client_retries (4 -> 1)", kRebuilt},
         true,
         [&] {
             ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"HeadObject","status":500})"));
             fx.emulator().reset_stats();
             int status = -1;
             fx.sh("stat never-seen-2 >/dev/null 2>&1", &status);
             EXPECT_NE(status, 0);
             EXPECT_EQ(fx.count("HeadObject"), 2u * (1 + 1));  // the new client retries once
             ASSERT_TRUE(fx.emulator().clear_faults());
         }},
        {"client_timeout",
         {"20", "29"},
         "60",
         {"modify client_timeout (120 -> 60)", kRebuilt},
         true,
         {}},
        {"enable_fast_rename", {}, "off", {"modify enable_fast_rename (1 -> 0)"}, false, {}},
        {"rename_qps_limit",
         {"-1"},
         "100",
         {"modify rename_qps_limit (4000 -> 100)", kRebuilt, "rename limiter: qps_limit=100 "},
         true,
         {}},
        {"rename_max_in_flight",
         {"0"},
         "16",
         {"modify rename_max_in_flight (160 -> 16)"},
         false,
         {}},
        {"rename_batch_size",
         {"0"},
         "1000",
         {"modify rename_batch_size (30000 -> 1000)"},
         false,
         {}},
        {"rename_retry_sleep_ms",
         {"-1"},
         "500",
         {"modify rename_retry_sleep_ms (30000 -> 500)"},
         false,
         {}},
        {"append_auto_convert", {}, "on", {"modify append_auto_convert (0 -> 1)"}, false, {}},
        {"write_ahead_window", {"-1"}, "4", {"modify write_ahead_window (0 -> 4)"}, false, {}},
        {"write_flush_interval",
         {"-1"},
         "100",
         {"modify write_flush_interval (500 -> 100)"},
         false,
         {}},
    };
    ASSERT_EQ(rows.size(), 27u);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        std::string text = "[tovfs]\n# " + std::string(row.key) + "\n";
        for (const char* bad : row.refused) text += std::string(row.key) + " = " + bad + "\n";
        text += std::string(row.key) + " = " + row.value + "\n";
        apply(text, row.expect);
        // Exactly one change: a refused value would have shown as a change of its own, and the
        // logged old value is the one from before the file.
        for (const auto& line : row.expect) EXPECT_EQ(log.count(line), 1) << line;
        const std::string changed = "modify " + std::string(row.key) + " (";
        EXPECT_LE(log.count(changed), 1);
        EXPECT_EQ(log.count(kRebuilt), row.new_client ? 1 : 0);
        if (row.effect) row.effect();
    }

    // A file of refused values only changes nothing; a marker change at the end shows that
    // the file was read.
    apply(
        "memory_limit=0\nmeta_expires=-1\nclient_timeout=29\npreload_strategy=fast\n"
        "log_level=loud\nrename_batch_size=0\nseq_write_count=12\n",
        {"modify seq_write_count (10 -> 12)"});
    EXPECT_EQ(log.count("modify "), 1) << log.since_mark();
    EXPECT_EQ(log.count(kRebuilt), 0);
    EXPECT_GE(heads_of_stats("small"), 3u);  // meta_expires is still 0

    // Back to a few defaults, with their effects the other way round.
    apply("log_level=info\n", {"modify log level: DEBUG -> INFO"});
    log.mark();
    fx.sh("stat small >/dev/null; ls >/dev/null");
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(log.count("[DEBUG]"), 0) << log.since_mark();

    apply("meta_expires=3600\n", {"modify meta_expires (0 -> 3600)"});
    heads_of_stats("small");  // the first one may refresh what expired under 0
    EXPECT_EQ(heads_of_stats("small"), 0u);

    // Keys outside the table, and rows of the command line only, change nothing.
    apply(
        "tov.fs.meta.expires=9\nmeta.expires=9\ndata_expires=9\nmulti_thread=3\n"
        "Memory_Limit=5\nno_such_key=1\nseq_write_count=11\n",
        {"modify seq_write_count (12 -> 11)"});
    EXPECT_EQ(log.count("modify "), 1) << log.since_mark();
    EXPECT_EQ(heads_of_stats("small"), 0u);                         // meta_expires is still 3600
    const std::uint64_t gets_back = gets_of_read("f3", 43, kFile);  // memory_limit is still 1G
    EXPECT_LE(gets_back, kFile / (4 * kMiB) + 2);
}

// The second edit lands in the same second as the first, after the first was applied; only a
// comparison finer than whole seconds notices it. Both edits have the same size, so the size
// cannot tell them apart either. The times are set explicitly, so that a slow machine cannot
// spread the two edits over two seconds.
TEST_F(HotReloadTest, TwoEditsWithinOneSecondAreBothApplied) {
    ASSERT_TRUE(mount()) << fx.daemon_stderr();
    const time_t second = ::time(nullptr) - 30;
    auto write_at = [&](const std::string& text, long nsec) {
        {
            std::ofstream out(_conf, std::ios::trunc);
            out << text;
        }
        const timespec times[2] = {{second, nsec}, {second, nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, _conf.c_str(), times, 0), 0) << std::strerror(errno);
    };
    log.mark();
    write_at("meta_expires=21\n", 100000000);
    ASSERT_TRUE(log.wait_for("modify meta_expires (", seconds(4))) << log.since_mark();
    write_at("meta_expires=22\n", 600000000);
    EXPECT_TRUE(log.wait_for("modify meta_expires (21 -> 22)", seconds(4))) << log.since_mark();
}

// client_timeout, client_retries and rename_qps_limit rebuild the store client while two
// readers keep reading a large file; every read completes with the right bytes.
TEST_F(HotReloadTest, ClientRebuildsUnderRunningReadsCostNoError) {
    constexpr std::uint64_t kSize = 96 * kMiB;
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "big", kSize, 77));
    ASSERT_TRUE(mount()) << fx.daemon_stderr();

    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::vector<std::string> errors;
    std::mutex errors_mtx;
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string err = check_pattern_file(fx.path("big"), 77, kSize);
                if (!err.empty()) {
                    std::lock_guard lock(errors_mtx);
                    errors.push_back(err);
                }
                ++passes;
            }
        });
    }
    const int before = passes.load();
    apply("client_timeout=60\n", {"modify client_timeout (120 -> 60)", kRebuilt});
    apply("client_timeout=60\nclient_retries=2\n", {"modify client_retries (4 -> 2)", kRebuilt});
    EXPECT_EQ(log.count("modify client_timeout"), 0);  // unchanged: no change, no second rebuild
    apply("client_retries=2\nrename_qps_limit=10\n",
          {"modify rename_qps_limit (4000 -> 10)", kRebuilt});
    const int during = passes.load() - before;
    const int target = passes.load() + 2;
    while (passes.load() < target) std::this_thread::sleep_for(milliseconds(20));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_GE(during, 2) << "the readers must span the rebuilds";
    EXPECT_EQ(fx.log_text().find("[ERROR]"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::tov::test
