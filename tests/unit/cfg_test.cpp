// Option table, command-line callback and option validation. Rejections end
// the process, so they run as death tests on a private Config.
#include "config/cfg.h"
#include "fuse/cmdline.h"

#include <fuse_opt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/sys_util.h"

namespace zarvo::tov::tovfs2 {
namespace {

using ::testing::HasSubstr;

// Replays options the way fuse would pass them. init_tov_args must run first to build the key
// table. Each option must return 0, meaning it is consumed rather than passed on to fuse.
// parse_tov_args then validates the collected values and fills the fields, and may exit the
// process.
void parse_options(Config& c, const std::vector<std::string>& options) {
    c.init_tov_args();
    for (const auto& o : options) {
        EXPECT_EQ(fuse_opt_handler(&c, o.c_str(), FUSE_OPT_KEY_OPT, nullptr), 0) << o;
    }
    c.parse_tov_args();
}

class CfgTest : public ::testing::Test {
  protected:
    // The threadsafe style re-runs the test binary for each death test instead of forking a
    // process that may already have threads, and each rejection here ends in exit(1).
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The expected keys are in lexicographic order, and the table must iterate in exactly that order.
TEST_F(CfgTest, TableHasEveryKeyInHelpOrderWithAliases) {
    const std::vector<std::string> expected = {"tov.fs.ak",
                                               "tov.fs.append_auto_convert",
                                               "tov.fs.append_buffer_size",
                                               "tov.fs.append_flush_interval",
                                               "tov.fs.append_mode",
                                               "tov.fs.block_size",
                                               "tov.fs.bucket_type",
                                               "tov.fs.cache_dir",
                                               "tov.fs.cache_size",
                                               "tov.fs.client.timeout",
                                               "tov.fs.client.timeout.ms.1st",
                                               "tov.fs.connect.timeout",
                                               "tov.fs.create_prefix",
                                               "tov.fs.credentials",
                                               "tov.fs.data.expires",
                                               "tov.fs.dir.expires",
                                               "tov.fs.direct_io",
                                               "tov.fs.enable_fast_rename",
                                               "tov.fs.endpoint",
                                               "tov.fs.full_cache_threshold",
                                               "tov.fs.gid",
                                               "tov.fs.hotloading.conf",
                                               "tov.fs.idle.cache.expires",
                                               "tov.fs.log.file",
                                               "tov.fs.log.level",
                                               "tov.fs.log.quota_size",
                                               "tov.fs.log.rotate_size",
                                               "tov.fs.lookup_probe",
                                               "tov.fs.max_background",
                                               "tov.fs.max_mem_file_size",
                                               "tov.fs.mem_cache_limit_size",
                                               "tov.fs.mem_gc_interval",
                                               "tov.fs.memory_limit",
                                               "tov.fs.meta.expires",
                                               "tov.fs.meta.forgotten_max",
                                               "tov.fs.metrics",
                                               "tov.fs.min_seq_read_count",
                                               "tov.fs.multi_thread",
                                               "tov.fs.point_preload_blocks",
                                               "tov.fs.preload_blocks",
                                               "tov.fs.preload_inc_rate",
                                               "tov.fs.preload_init_blocks",
                                               "tov.fs.preload_queue_depth",
                                               "tov.fs.preload_strategy",
                                               "tov.fs.read_only",
                                               "tov.fs.region.auto",
                                               "tov.fs.rename_batch_size",
                                               "tov.fs.rename_max_in_flight",
                                               "tov.fs.rename_qps_limit",
                                               "tov.fs.rename_retry_sleep_ms",
                                               "tov.fs.rw_strategy",
                                               "tov.fs.seq_read_count",
                                               "tov.fs.seq_read_gap",
                                               "tov.fs.seq_write_count",
                                               "tov.fs.seq_write_size",
                                               "tov.fs.sk",
                                               "tov.fs.storage_class",
                                               "tov.fs.uid",
                                               "tov.fs.umask",
                                               "tov.fs.worker_buffer_size",
                                               "tov.fs.write_ahead_window",
                                               "tov.fs.write_flush_interval",
                                               "tov.sdk.log.file",
                                               "tov.sdk.log.level",
                                               "tov.sdk.multipart_size",
                                               "tov.sdk.multipart_threshold"};
    Config c;
    c.init_tov_args();
    std::vector<std::string> keys;
    std::vector<std::string> hidden;
    for (const auto& [key, item] : c._tov_args) {
        keys.push_back(key);
        // The two hidden keys carry no value prompt and no description.
        if (item.hidden) {
            hidden.push_back(key);
            EXPECT_TRUE(item.value_prompt.empty() && item.description.empty()) << key;
        }
    }
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(hidden, (std::vector<std::string>{"tov.fs.mem_cache_limit_size",
                                                "tov.fs.min_seq_read_count"}));
    // _old_tov_args maps 66 short names to full keys. The sample covers names whose spelling
    // differs from the full key, such as ro, logfile and client_timeout_ms_1st.
    EXPECT_EQ(c._old_tov_args.size(), 66u);
    EXPECT_EQ(c._old_tov_args.at("cache_dir"), "tov.fs.cache_dir");
    EXPECT_EQ(c._old_tov_args.at("cache_size"), "tov.fs.cache_size");
    EXPECT_EQ(c._old_tov_args.at("ro"), "tov.fs.read_only");
    EXPECT_EQ(c._old_tov_args.at("meta_forgotten_max"), "tov.fs.meta.forgotten_max");
    EXPECT_EQ(c._old_tov_args.at("lookup_probe"), "tov.fs.lookup_probe");
    EXPECT_EQ(c._old_tov_args.at("logfile"), "tov.fs.log.file");
    EXPECT_EQ(c._old_tov_args.at("metrics"), "tov.fs.metrics");
    EXPECT_EQ(c._old_tov_args.at("client_timeout_ms_1st"), "tov.fs.client.timeout.ms.1st");
    // allow_other is known to the fuse flag map as FUSE_O_ALLOW_OTHER.
    EXPECT_EQ(c._fuse_args.at("allow_other"), FUSE_O_ALLOW_OTHER);
}

// The first non-option argument is split at its first slash. The part before it is the bucket, and
// the rest gets exactly one trailing slash. Further slashes stay, so "b//x" gives "/x/", and a
// colon stays in the bucket name.
TEST_F(CfgTest, BucketArgumentSplitsIntoBucketAndPrefix) {
    struct Case {
        const char* arg;
        const char* bucket;
        const char* prefix;
    };
    const Case cases[] = {
        {"b", "b", ""},           {"b/", "b", ""},        {"b/dir", "b", "dir/"},
        {"b/dir/", "b", "dir/"},  {"b/a/b", "b", "a/b/"}, {"b//x", "b", "/x/"},
        {"b:/dir", "b:", "dir/"},
    };
    for (const Case& tc : cases) {
        Config c;
        EXPECT_EQ(fuse_opt_handler(&c, tc.arg, FUSE_OPT_KEY_NONOPT, nullptr), 0);
        EXPECT_EQ(c._bucket, tc.bucket) << tc.arg;
        EXPECT_EQ(c._bucket_prefix, tc.prefix) << tc.arg;
    }
}

// Once a bucket is set, the next non-option argument is the mount point. The handler returns 1 so
// fuse also receives it.
TEST_F(CfgTest, MountPointIsResolvedAndKeptForFuse) {
    Config c;
    ASSERT_EQ(fuse_opt_handler(&c, "bkt", FUSE_OPT_KEY_NONOPT, nullptr), 0);
    // chdir gives the relative path a known base: "./bin/.." from /usr resolves to /usr.
    ASSERT_EQ(chdir("/usr"), 0);
    EXPECT_EQ(fuse_opt_handler(&c, "./bin/..", FUSE_OPT_KEY_NONOPT, nullptr), 1);
    EXPECT_EQ(c._mountpoint, "/usr");
    EXPECT_EQ(fuse_opt_handler(&c, "third", FUSE_OPT_KEY_NONOPT, nullptr), 1);
    Config d;
    fuse_opt_handler(&d, "bkt", FUSE_OPT_KEY_NONOPT, nullptr);
    // A mount point that cannot be resolved exits with code 1 and prints the errno text.
    EXPECT_EXIT(fuse_opt_handler(&d, "/no/such/dir", FUSE_OPT_KEY_NONOPT, nullptr),
                ::testing::ExitedWithCode(1),
                HasSubstr("Unable get absolute path of mountpoint: /no/such/dir, err: No such "
                          "file or directory\n"));
}

// A return of 0 means the option was consumed and 1 means fuse receives it too. allow_other is
// both recorded and passed on. mount_umask is consumed, while -f, max_threads and unknown keys are
// passed through.
TEST_F(CfgTest, OptionCallbackConsumesOwnOptionsAndPassesTheRest) {
    Config c;
    c.init_tov_args();
    struct Case {
        const char* arg;
        int keep;
    };
    const Case cases[] = {{" uid = 12 ", 0}, {"tov.fs.meta.expires=3", 0}, {"meta_expires=4", 0},
                          {"direct_io", 0},  {"allow_other", 1},           {"mount_umask=027", 0},
                          {"-f", 1},         {"max_threads=4", 1},         {"foo=bar", 1}};
    for (const Case& tc : cases) {
        EXPECT_EQ(fuse_opt_handler(&c, tc.arg, FUSE_OPT_KEY_OPT, nullptr), tc.keep) << tc.arg;
    }
    // Blanks around the key and the value are trimmed, so " uid = 12 " stores "12".
    EXPECT_EQ(c._tov_args["tov.fs.uid"].value, "12");
    // The long and short names write the same entry, so the later meta_expires=4 replaces 3.
    EXPECT_EQ(c._tov_args["tov.fs.meta.expires"].value, "4");  // the last one wins
    EXPECT_TRUE(c._tov_args["tov.fs.direct_io"].is_set);
    // A flag given without '=' is marked set with an empty value.
    EXPECT_EQ(c._tov_args["tov.fs.direct_io"].value, "");
    EXPECT_FALSE(c._tov_args["tov.fs.gid"].is_set);
    EXPECT_TRUE(c._allow_other);
    // The mount umask is read as octal: "027" is 027.
    EXPECT_EQ(c._mount_umask, 027u);
}

TEST_F(CfgTest, AcceptedValuesReachTheirFields) {
    struct Case {
        std::vector<std::string> options;
        std::function<bool(const Config&)> check;
        const char* what;
    };
    const int64_t kMiB = 1 << 20;
    const int64_t kGiB = 1LL << 30;
    // Client timeouts: 5000 is taken as milliseconds and raised to the 30 s minimum, while 1000
    // and 45 are kept as seconds. The write window case fits exactly because 16 MiB * 100 equals
    // 1600 MiB, so only a product above the limit is refused. The log quota is in MiB, and 2047 is
    // the largest rotate size accepted.
    const Case cases[] = {
        {{},
         [&](const Config& c) {
             // Defaults: 16 MiB parts, a 1 GiB memory limit, a 120 s timeout, a sequential read
             // count of 2 and 4 MiB blocks.
             return c._multipart_size == 16 * kMiB && c._mem_limit == kGiB &&
                    c._client_timeout == 120 && c._seq_read_count == 2 && c._block_size == 4 * kMiB;
         },
         "defaults"},
        {{"tov.fs.client.timeout=5000"},
         [](const Config& c) { return c._client_timeout == 30; },
         "ms timeout raised to 30s"},
        {{"client_timeout=1000"},
         [](const Config& c) { return c._client_timeout == 1000; },
         "1000 is seconds"},
        {{"client_timeout=45"}, [](const Config& c) { return c._client_timeout == 45; }, "45"},
        {{"multipart_size=5G", "memory_limit=16G"},
         [&](const Config& c) { return c._multipart_size == 5 * kGiB; },
         "5G part"},
        {{"memory_limit=abc"},
         [&](const Config& c) { return c._mem_limit == kGiB; },
         "bad memory limit ignored"},
        {{"memory_limit=2G", "mem_cache_limit_size=100"},
         [&](const Config& c) { return c._mem_limit == 2 * kGiB; },
         "memory_limit wins"},
        {{"mem_cache_limit_size=100"},
         [&](const Config& c) { return c._mem_limit == 100 * kMiB; },
         "legacy limit in MiB"},
        {{"memory_limit=0"},
         [](const Config& c) {
             // 8192 / 10 is 80% of 1024 times the returned count. The ±10% band allows for free
             // memory changing between this read and the one made while parsing.
             int64_t want = static_cast<int64_t>(get_free_memory()) * 8192 / 10;
             return c._mem_limit > 0 && c._mem_limit > want * 9 / 10 &&
                    c._mem_limit < want * 11 / 10;
         },
         "0 means 80% of free memory"},
        {{"full_cache_threshold=2G"},
         [&](const Config& c) { return c._full_cache_threshold == kGiB * 9 / 10; },
         "full cache capped"},
        {{"point_preload_blocks=5"},
         [](const Config& c) {
             // A single number sets both the forward and the backward count.
             return c._point_preload_blocks_forward == 5 && c._point_preload_blocks_backward == 5;
         },
         "one count"},
        {{"point_preload_blocks=3:7"},
         [](const Config& c) {
             return c._point_preload_blocks_forward == 3 && c._point_preload_blocks_backward == 7;
         },
         "colon pair"},
        {{"point_preload_blocks=5000,2"},
         [](const Config& c) {
             // Each half is capped at 1024 on its own, and a comma works like a colon.
             return c._point_preload_blocks_forward == 1024 &&
                    c._point_preload_blocks_backward == 2;
         },
         "capped at 1024"},
        {{"seq_read_count=20000"},
         [](const Config& c) { return c._seq_read_count == 10000; },
         "seq count capped"},
        {{"seq_read_count=-1"}, [](const Config& c) { return c._seq_read_count == -1; }, "-1"},
        {{"min_seq_read_count=7"},
         [](const Config& c) { return c._seq_read_count == 7; },
         "legacy seq count"},
        {{"min_seq_read_count=7", "seq_read_count=3"},
         [](const Config& c) { return c._seq_read_count == 3; },
         "new seq count wins"},
        {{"block_size=64K"},
         [&](const Config& c) { return c._block_size == kMiB; },
         "block at least 1MiB"},
        {{"append_buffer_size=100K"},
         [&](const Config& c) { return c._append_buffer_size == kMiB; },
         "append buffer raised"},
        {{"append_buffer_size=0"},
         [](const Config& c) { return c._append_buffer_size == 0; },
         "append buffer off"},
        {{"direct_io=0", "ro", "create_prefix"},
         [](const Config& c) { return c._is_direct_io && c._read_only && c._create_prefix; },
         "flags ignore values"},
        {{"rename_max_in_flight=0", "rename_batch_size=0", "rename_qps_limit=0"},
         [](const Config& c) {
             // Zero for in-flight and batch size falls back to 160 and 30000, but a zero QPS limit
             // is kept as zero.
             return c._rename_max_in_flight == 160 && c._rename_batch_size == 30000 &&
                    c._rename_qps_limit == 0;
         },
         "rename fallbacks"},
        {{"enable_fast_rename=off"},
         [](const Config& c) { return !c._enable_fast_rename; },
         "fast rename off"},
        {{"enable_fast_rename"},
         [](const Config& c) { return c._enable_fast_rename.load(); },
         "bare fast rename"},
        {{"lookup_probe=Parallel"},
         [](const Config& c) { return c._lookup_probe_parallel.load(); },
         "parallel lookup probe"},
        {{"tov.fs.lookup_probe=sequential"},
         [](const Config& c) { return !c._lookup_probe_parallel; },
         "sequential lookup probe"},
        {{"storage_class=standard_ia", "bucket_type=hierarchy", "region_auto=On"},
         [](const Config& c) {
             // Words are matched without regard to case. standard_ia is stored upper-cased, and
             // hierarchy becomes bucket type 2.
             return c._storage_class == "STANDARD_IA" && c._bucket_type == 2 && c._region_auto;
         },
         "words"},
        {{"rw_strategy=MEM_random", "preload_strategy=inc", "append_mode=force"},
         [](const Config& c) {
             return c._rw_strategy == RANDOM_RW && c._preload_strategy == PreloadStrategy::INC &&
                    c._append_mode == AppendMode::FORCE;
         },
         "strategies"},
        {{"write_ahead_window=100", "memory_limit=1600M"},
         [](const Config& c) { return c._write_ahead_window == 100; },
         "window fits exactly"},
        {{"uid=1000", "gid=0x10", "umask=0022"},
         [](const Config& c) {
             // gid is read as hex, 0x10 = 16, and umask as octal, 0022 = 022. Each value also sets
             // its matching is_ flag.
             return c._is_tovfs_uid && c._tovfs_uid == 1000 && c._is_tovfs_gid &&
                    c._tovfs_gid == 16 && c._is_tovfs_umask && c._tovfs_mask == 022;
         },
         "owner overrides as root"},
        {{"multi_thread=0"},
         [](const Config& c) {
             // multi_thread=0 asks for one thread per hardware thread.
             return c._multi_thread == static_cast<int>(std::thread::hardware_concurrency());
         },
         "hardware threads"},
        {{"preload_queue_depth=-5", "preload_inc_rate=1.5", "append_auto_convert=on"},
         [](const Config& c) {
             // A negative queue depth is accepted with no minimum, and the increase rate may be
             // fractional.
             return c._preload_queue_depth == -5 && c._preload_inc_rate == 1.5 &&
                    c._append_auto_convert;
         },
         "no minimum, rate, convert"},
        {{"log_quota_size=3000", "log_rotate_size=2047"},
         [&](const Config& c) { return c._log_quota_size == 3000 * kMiB; },
         "largest rotation"},
        {{"meta_forgotten_max=0"},
         [](const Config& c) { return c._meta_forgotten_max == 0; },
         "no forgotten names kept"},
    };
    // A fresh Config per case keeps one case's values from leaking into the next.
    for (const Case& tc : cases) {
        Config c;
        parse_options(c, tc.options);
        EXPECT_TRUE(tc.check(c)) << tc.what;
    }
}

TEST_F(CfgTest, RejectedValuesStopWithTheirMessage) {
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // Messages quote parsed byte counts, so 512K shows as 524288. 5 GiB is the inclusive upper
    // bound for the part size, and one byte more is refused. max_mem_file_size may be at most half
    // of the 1 GiB default cache limit, and 629145600 exceeds 536870912. In the last case the part
    // size times the window, about 1.15e19, lies beyond the int64 range, yet it is still refused.
    const Case cases[] = {
        {{"meta_expires=-1"}, "invalid tov.fs.meta.expires is -1 smaller than 0"},
        {{"meta_forgotten_max=-1"}, "invalid tov.fs.meta.forgotten_max is -1 smaller than 0"},
        {{"dir_expires=1x"}, "invalid tov.fs.dir.expires: 1x"},
        {{"seq_read_count=-2"}, "invalid tov.fs.seq_read_count is -2 smaller than -1"},
        {{"preload_blocks=99999999999"}, "invalid tov.fs.preload_blocks: 99999999999"},
        {{"multipart_size=512K"}, "tov.sdk.multipart_size(524288) must be in [1MB, 5GB]"},
        {{"multipart_size=5368709121"}, "tov.sdk.multipart_size(5368709121) must be in [1MB, 5GB]"},
        {{"multipart_size=x"}, "tov.sdk.multipart_size: invalid number string x"},
        {{"multi_thread=abc"}, "tov.fs.multi_thread: invalid number string abc"},
        {{"client_timeout=0"}, "invalid client timeout: 0"},
        {{"max_mem_file_size=600M"},
         "tov.fs.max_mem_file_size(629145600) > tov.fs.mem_cache_limit_size(1073741824) / 2"},
        {{"max_mem_file_size=zz"}, "invalid tov.fs.max_mem_file_size: zz"},
        {{"seq_read_gap=-1"}, "invalid tov.fs.seq_read_gap: -1"},
        {{"log_rotate_size=2048"}, "log rotate size too large: 2048 MB, max 2047 MB"},
        {{"log_rotate_size=0"}, "invalid log rotate size: 0"},
        {{"log_quota_size=100", "log_rotate_size=200"},
         "invalid log rotate size: 209715200, quota_size: 104857600"},
        {{"log_quota_size=abc"}, "invalid log quota size: abc"},
        {{"point_preload_blocks=-1"}, "invalid point_preload_blocks: -1"},
        {{"preload_inc_rate=0"}, "invalid preload inc rate: 0"},
        {{"preload_inc_rate=1001"}, "invalid preload inc rate: 1001"},
        {{"preload_inc_rate=fast"}, "invalid preload inc rate: fast"},
        {{"bucket_type=deep"}, "invalid bucket type: deep, expect FLAT|HIERARCHY|HIERARCHY_XH"},
        {{"storage_class=cold"}, "invalid storage class: cold"},
        {{"region_auto=maybe"}, "invalid region auto: maybe"},
        {{"rw_strategy=x"}, "invalid mem cache model strategy: x"},
        {{"preload_strategy=y"}, "invalid mem cache model strategy: y"},
        {{"append_mode=z"}, "invalid append mode: z"},
        {{"ro", "append_mode=force"}, "read-only mount is incompatible with force append mode"},
        {{"enable_fast_rename=maybe"}, "invalid enable_fast_rename: maybe, expect on|off"},
        {{"lookup_probe=both"}, "invalid lookup_probe: both, expect sequential|parallel"},
        {{"write_ahead_window=100"},
         "tov.sdk.multipart_size(16777216) * write_ahead_window(100) > "
         "tov.fs.memory_limit(1073741824), lower the part size / window or raise the memory "
         "limit"},
        {{"write_ahead_window=2147483647", "multipart_size=5G", "memory_limit=8G"},
         "tov.sdk.multipart_size(5368709120) * write_ahead_window(2147483647) > "
         "tov.fs.memory_limit(8589934592), lower the part size / window or raise the memory "
         "limit"},
    };
    // Each case parses inside its own death test. It must exit with code 1 and print its message
    // followed by a newline.
    for (const Case& tc : cases) {
        EXPECT_EXIT(
            {
                Config c;
                parse_options(c, tc.options);
            },
            ::testing::ExitedWithCode(1), HasSubstr(tc.message + "\n"))
            << tc.message;
    }
}

// Paths are compared after "." and ".." are resolved, so different spellings of one file are
// refused. An empty SDK path is never treated as a clash.
TEST_F(CfgTest, LogFilesMustDifferUnderEverySpelling) {
    struct Case {
        const char* sdk;
        const char* fs;
        bool refused;
    };
    const Case cases[] = {
        {"/tmp/a.log", "/tmp/a.log", true},
        {"/tmp/./a.log", "/tmp/a.log", true},
        {"/tmp/x/../a.log", "/tmp/a.log", true},
        {"/tmp/b.log", "/tmp/a.log", false},
        {"", "/tmp/a.log", false},
    };
    for (const Case& tc : cases) {
        if (tc.refused) {
            EXPECT_EXIT(Config::assert_distinct_log_file(tc.sdk, tc.fs),
                        ::testing::ExitedWithCode(1),
                        HasSubstr(fmt::format("sdk log file:{} must differ from fs log file:{}\n",
                                              tc.sdk, tc.fs)));
        } else {
            Config::assert_distinct_log_file(tc.sdk, tc.fs);
        }
    }
}

// "_sdk" goes before the last dot of the name, or at the end when there is no dot, so "fs.a.log"
// gives "fs.a_sdk.log". An empty path stays empty.
TEST_F(CfgTest, SdkLogPathIsDerivedFromTheLogFile) {
    const std::pair<const char*, const char*> cases[] = {
        {"/var/log/fs.log", "/var/log/fs_sdk.log"},
        {"/var/log/fs", "/var/log/fs_sdk"},
        {"fs.a.log", "fs.a_sdk.log"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Config::derive_sdk_log_path(in), out) << in;
}

TEST_F(CfgTest, SharedSettersAcceptTheirWords) {
    Config c;
    // An empty preload strategy selects FULL. Words are matched without regard to case, and a
    // refused word leaves the previous strategy.
    EXPECT_TRUE(c.set_preload_strategy(""));
    EXPECT_EQ(c._preload_strategy, PreloadStrategy::FULL);
    EXPECT_TRUE(c.set_preload_strategy("Off"));
    EXPECT_EQ(c._preload_strategy, PreloadStrategy::OFF);
    EXPECT_FALSE(c.set_preload_strategy("some"));
    EXPECT_EQ(c._preload_strategy, PreloadStrategy::OFF);
    EXPECT_TRUE(c.set_append_mode(""));
    EXPECT_EQ(c._append_mode, AppendMode::AUTO);
    EXPECT_FALSE(c.set_append_mode("always"));
    int f = -9;
    int b = -9;
    // A second half that is not a number is accepted and reads as 0, while a negative half makes
    // the whole value refused.
    EXPECT_TRUE(Config::parse_point_preload_blocks("4,x", f, b));
    EXPECT_EQ(f, 4);
    EXPECT_EQ(b, 0);
    EXPECT_FALSE(Config::parse_point_preload_blocks("4:-1", f, b));

    // set_log_level writes the global level, so it is saved here and restored at the end.
    int saved = g_log_level.load();
    EXPECT_TRUE(c.set_log_level("TRACE"));
    EXPECT_EQ(g_log_level.load(), LOG_LEVEL_TRACE);
    EXPECT_FALSE(c.set_log_level("loud"));
    EXPECT_EQ(g_log_level.load(), LOG_LEVEL_TRACE);
    g_log_level.store(saved);
}

// Each check exits with code 1. A directory is refused if it is missing, is not a directory, or
// lies inside the mount point or equals it. The mount point is compared with a trailing slash, so
// /usr/bin counts as inside "/usr/".
TEST_F(CfgTest, LocalDirectoriesMustExistAndStayOutsideTheMount) {
    EXPECT_EXIT(Config::assert_local_dir("log", "/no/such", "/mnt"), ::testing::ExitedWithCode(1),
                HasSubstr("unable to access local directory of log:/no/such, error:No such file "
                          "or directory\n"));
    EXPECT_EXIT(Config::assert_local_dir("log", "/etc/passwd", "/mnt"),
                ::testing::ExitedWithCode(1),
                HasSubstr("local directory of log:/etc/passwd is not a directory\n"));
    EXPECT_EXIT(Config::assert_local_dir("sdk log", "/usr/bin", "/usr"),
                ::testing::ExitedWithCode(1),
                HasSubstr("local directory of sdk log:/usr/bin can't inside mountpoint:/usr/\n"));
    EXPECT_EXIT(Config::assert_local_dir("log", "/usr", "/usr"), ::testing::ExitedWithCode(1),
                HasSubstr("can't inside mountpoint:/usr/\n"));
    // /usr is not inside /usr/bin, so this call returns normally.
    Config::assert_local_dir("hot_loading", "/usr", "/usr/bin");
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
