// The hot-loading file's line syntax and the 28 keys it may change: the accepted range of
// each, the refused values that leave the field as it was, and the keys whose change asks for
// a new store client. Each case runs on a private Config; the two log levels are global and
// restored afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/cfg.h"
#include "config/conf_file.h"
#include "kucsdk/util/log_util.h"

namespace zarvo::tov::tovfs2 {
namespace {

// parse_conf_line trims blanks, including \r\n, \v and \f, around the line and around both halves.
// It splits at the first '=' only, so "k=a=b" keeps "a=b" as the value. An empty key or an empty
// value still counts as a pair.
TEST(ConfLineTest, SplitsAtTheFirstEqualsAndSkipsMarkersCommentsAndBlanks) {
    struct Case {
        const char* raw;
        ConfLine::Kind kind;
        const char* key;
        const char* value;
    } cases[] = {
        {"  memory_limit = 2G \r\n", ConfLine::kPair, "memory_limit", "2G"},
        {"k=a=b", ConfLine::kPair, "k", "a=b"},
        {"k =\t", ConfLine::kPair, "k", ""},
        {"=v", ConfLine::kPair, "", "v"},
        {"[default]", ConfLine::kMarker, "", ""},
        {"  # k=v", ConfLine::kComment, "", ""},
        {"no pair here", ConfLine::kNoEquals, "", ""},
        {" \t\v\f\n", ConfLine::kBlank, "", ""},
    };
    for (const auto& c : cases) {
        ConfLine line = parse_conf_line(c.raw);
        EXPECT_EQ(line.kind, c.kind) << c.raw;
        EXPECT_EQ(line.key, c.key) << c.raw;
        EXPECT_EQ(line.value, c.value) << c.raw;
    }
    // conf_pairs keeps only the kPair lines, in file order, and drops the marker, comment and junk
    // lines. A repeated key keeps both entries, which is how the later one wins.
    auto pairs = conf_pairs({"[s]", "a=1", "#b=2", "junk", "a=3"}, false);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].value, "1");
    EXPECT_EQ(pairs[1].value, "3");  // the later line is applied after the earlier one
}

// hot_set_config changes the process-wide log levels as well as the Config it is called on, so
// each case saves both levels and restores them.
class HotSetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _saved_level = g_log_level.load();
        _saved_sdk_level = sdk::LogUtil::_s_log_level.load();
    }
    // The global cfg also gets its SDK level string and rotate size reset, so later tests start
    // from the same global state whatever a case changed.
    void TearDown() override {
        g_log_level.store(_saved_level);
        sdk::sdk_set_log_level(_saved_sdk_level);
        cfg.set_sdk_log_level(sdk::LogUtil::level_to_string(_saved_sdk_level));
        cfg.set_log_rotate_size(kDefaultLogRotateSize);
    }
    int _saved_level = 0;
    sdk::LogLevel _saved_sdk_level = sdk::SDK_LOG_INFO;
};

using Read = std::function<std::string(Config&)>;

// field turns a pointer to an atomic Config member into a reader that prints the member's current
// value. Enums print as their integer, so preload_strategy "inc" reads as "2".
template <typename T>
Read field(std::atomic<T> Config::*f) {
    return [f](Config& c) {
        if constexpr (std::is_enum_v<T>) {
            return std::to_string(static_cast<int>((c.*f).load()));
        } else {
            return std::to_string((c.*f).load());
        }
    };
}

// Each Row describes one hot-loadable key: a value to accept, the text read back after it, and
// values that must be refused.
struct Row {
    const char* key;
    const char* value;   // accepted
    const char* expect;  // the field(s) afterwards, as `read` prints them
    bool new_client;     // the change asks for a new store client
    // Each refused value must make hot_set_config return false, leave reload unset and leave the
    // field unchanged.
    std::vector<const char*> refused;
    Read read;
};

// The point_preload_blocks row reads both halves joined by a comma, so "3:7" expects "3,7". The
// log_level row reads the global number, so "Debug" expects 8. Only client_retries, client_timeout
// and rename_qps_limit set new_client.
std::vector<Row> rows() {
    auto both_point = [](Config& c) {
        return std::to_string(c._point_preload_blocks_forward.load()) + "," +
               std::to_string(c._point_preload_blocks_backward.load());
    };
    auto log_level = [](Config&) { return std::to_string(g_log_level.load()); };
    // The SDK level has no direct reader here, so the row checks whether debug output would now be
    // logged.
    auto sdk_debug = [](Config&) {
        return std::string(sdk::LogUtil::should_log(sdk::SDK_LOG_DEBUG) ? "debug" : "not debug");
    };
    return {
        {"log_level", "Debug", "8", false, {"verbose", "7"}, log_level},
        {"sdk_log_level", "DEBUG", "debug", false, {"trace", "loud"}, sdk_debug},
        {"log_quota_size",
         "2G",
         "2147483648",
         false,
         {"0", "-1", "1X", "ten"},
         field(&Config::_log_quota_size)},
        {"log_rotate_size",
         "512M",
         "536870912",
         false,
         {"10M", "4G", "2G", "abc"},
         field(&Config::_log_rotate_size)},
        {"preload_strategy", "inc", "2", false, {"fast", "1"}, field(&Config::_preload_strategy)},
        {"memory_limit", "2G", "2147483648", false, {"0", "-5", "2Q"}, field(&Config::_mem_limit)},
        {"mem_shrink_interval",
         "30",
         "30",
         false,
         {"-1", "3s", "1.5"},
         field(&Config::_mem_shrink_interval)},
        {"meta_expires", "0", "0", false, {"-1", "x", ""}, field(&Config::_meta_expires)},
        {"seq_read_gap", "8M", "8388608", false, {"-8M", "lots"}, field(&Config::_seq_read_gap)},
        {"seq_read_count",
         "-7",
         "-7",
         false,
         {"2.5", "99999999999"},
         field(&Config::_seq_read_count)},
        {"point_preload_blocks", "3:7", "3,7", false, {"-1", "2,-3"}, both_point},
        {"preload_blocks", "0", "0", false, {"-1", "1e3"}, field(&Config::_preload_blocks)},
        {"preload_init_blocks",
         "4",
         "4",
         false,
         {"-4", "four"},
         field(&Config::_preload_init_blocks)},
        {"preload_queue_depth",
         "-1",
         "-1",
         false,
         {"deep", "0x10"},
         field(&Config::_preload_queue_depth)},
        {"seq_write_size", "1K", "1024", false, {"-1", "1KiB"}, field(&Config::_seq_write_size)},
        {"seq_write_count", "5", "5", false, {"-1", "5 writes"}, field(&Config::_seq_write_count)},
        {"client_retries", "1", "1", true, {"0", "-3", "many"}, field(&Config::_client_retries)},
        {"client_timeout",
         "30",
         "30",
         true,
         {"29", "20", "5000ms"},
         field(&Config::_client_timeout)},
        {"enable_fast_rename", "off", "0", false, {}, field(&Config::_enable_fast_rename)},
        {"rename_qps_limit", "0", "0", true, {"-1", "fast"}, field(&Config::_rename_qps_limit)},
        {"rename_max_in_flight",
         "1",
         "1",
         false,
         {"0", "-1"},
         field(&Config::_rename_max_in_flight)},
        {"rename_batch_size", "10", "10", false, {"0", "ten"}, field(&Config::_rename_batch_size)},
        {"rename_retry_sleep_ms",
         "0",
         "0",
         false,
         {"-1", "1s"},
         field(&Config::_rename_retry_sleep_ms)},
        {"append_auto_convert", "On", "1", false, {}, field(&Config::_append_auto_convert)},
        {"lookup_probe",
         "Parallel",
         "1",
         false,
         {"both", "1", "parallel "},
         field(&Config::_lookup_probe_parallel)},
        {"full_cache_threshold",
         "64M",
         "67108864",
         false,
         {"-1", "all"},
         field(&Config::_full_cache_threshold)},
        {"write_ahead_window", "8", "8", false, {"-1", "8x"}, field(&Config::_write_ahead_window)},
        {"write_flush_interval",
         "0",
         "0",
         false,
         {"-1", "soon"},
         field(&Config::_write_flush_interval_ms)},
    };
}

// Every row gets a fresh Config. The accepted value must differ from the starting value, otherwise
// the reload flag and the read-back would prove nothing.
TEST_F(HotSetTest, EveryKeyTakesItsRangeAndRefusesTheRest) {
    const auto table = rows();
    // Pinning the count at 28 makes a newly hot-loadable key without a table row fail here.
    ASSERT_EQ(table.size(), 28u);
    for (const Row& row : table) {
        SCOPED_TRACE(row.key);
        Config c;
        // Both levels are reset to info on every pass, because the two log rows change the globals
        // and the next row's starting value must not depend on them.
        g_log_level.store(LOG_LEVEL_INFO);
        cfg.set_sdk_log_level("info");
        const std::string before = row.read(c);
        ASSERT_NE(before, row.expect) << "the accepted value must be a change";
        for (const char* bad : row.refused) {
            bool reload = false;
            EXPECT_FALSE(c.hot_set_config(row.key, bad, reload)) << bad;
            EXPECT_FALSE(reload) << bad;
            EXPECT_EQ(row.read(c), before) << bad;
        }
        bool reload = false;
        EXPECT_TRUE(c.hot_set_config(row.key, row.value, reload));
        EXPECT_EQ(row.read(c), row.expect);
        EXPECT_EQ(reload, row.new_client);
        // The same value again is accepted and is no change.
        reload = false;
        EXPECT_TRUE(c.hot_set_config(row.key, row.value, reload));
        // Setting the same value again returns true but leaves reload false, so a new client is
        // requested only on a real change.
        EXPECT_FALSE(reload);
        EXPECT_EQ(row.read(c), row.expect);
    }
}

TEST_F(HotSetTest, EdgesOfTheRangesAndKeysOutsideTheTable) {
    Config c;
    bool reload = false;
    // log_rotate_size lies strictly between 10 MiB and 2 GiB.
    EXPECT_FALSE(c.hot_set_config("log_rotate_size", "10485760", reload));
    EXPECT_TRUE(c.hot_set_config("log_rotate_size", "10485761", reload));
    EXPECT_TRUE(c.hot_set_config("log_rotate_size", "2147483647", reload));
    EXPECT_FALSE(c.hot_set_config("log_rotate_size", "2147483648", reload));
    // The refused 2147483648 left the last accepted value, 2147483647, in place.
    EXPECT_EQ(c._log_rotate_size.load(), 2147483647);
    // full_cache_threshold is capped at 90 % of the memory limit.
    c._mem_limit = 1000;
    // With a memory limit of 1000, the request for 5000 is still accepted but stored as 1000 * 9 /
    // 10 = 900.
    EXPECT_TRUE(c.hot_set_config("full_cache_threshold", "5000", reload));
    EXPECT_EQ(c._full_cache_threshold.load(), 900);
    // point_preload_blocks caps each half at 1024; one number sets both.
    EXPECT_TRUE(c.hot_set_config("point_preload_blocks", "5000", reload));
    EXPECT_EQ(c._point_preload_blocks_forward.load(), 1024);
    EXPECT_EQ(c._point_preload_blocks_backward.load(), 1024);
    // A word that is neither true nor false keeps the setting (and the line counts as read).
    EXPECT_TRUE(c.hot_set_config("enable_fast_rename", "maybe", reload));
    EXPECT_TRUE(c._enable_fast_rename.load());
    // append_auto_convert is on for ON only.
    EXPECT_TRUE(c.hot_set_config("append_auto_convert", "yes", reload));
    EXPECT_FALSE(c._append_auto_convert.load());
    // reload was never reset in this test and stays false, because none of the keys set above asks
    // for a new store client.
    EXPECT_FALSE(reload);

    // Options that only the command line sets, and names nobody knows.
    const int64_t limit = c._mem_limit.load();
    // Names are matched exactly: a different case, a trailing space and the long tov.fs. form are
    // all refused, and so are options that exist only on the command line.
    for (const char* key : {"tov.fs.memory_limit", "data_expires", "multi_thread", "block_size",
                            "append_mode", "Memory_Limit", "memory_limit "}) {
        EXPECT_FALSE(c.hot_set_config(key, "7", reload)) << key;
    }
    EXPECT_EQ(c._mem_limit.load(), limit);
    // The command-line-only fields keep their defaults of 2 and 20.
    EXPECT_EQ(c._data_expires.load(), 2);
    EXPECT_EQ(c._multi_thread, 20);
    EXPECT_FALSE(reload);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
