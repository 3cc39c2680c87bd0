// The metrics registry's text format (Prometheus exposition format 0.0.4), the address syntax of
// tov.fs.metrics, and the syslog datagrams of a daemon without a log file.
#include "common/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "common/metrics_server.h"
#include "common/syslog_sink.h"
#include "support/metrics_text.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::parse_exposition;

// Fixture for tests of the process-wide g_metrics registry; resetting it before and after each
// test keeps the counts of one test out of the next.
class MetricsTest : public ::testing::Test {
  protected:
    void SetUp() override { g_metrics.reset(); }
    void TearDown() override { g_metrics.reset(); }
};

TEST_F(MetricsTest, StoreRequestsByOperationAndStatus) {
    // Each attempt bumps the counter keyed by operation and status. Status 0 renders as "none",
    // and an unknown name and a null name both fold into op "Other". Only attempts flagged as
    // throttled reach tovfs2_store_throttled_total, so HeadObject gets no throttled series at all.
    g_metrics.record_store_attempt("GetObject", 206, false, 3000);
    g_metrics.record_store_attempt("GetObject", 206, false, 3000);
    g_metrics.record_store_attempt("GetObject", 503, true, 20000);
    g_metrics.record_store_attempt("HeadObject", 404, false, 500);
    g_metrics.record_store_attempt("PutObject", 0, false, 5000000);  // no answer
    g_metrics.record_store_attempt("Teleport", 200, false, 100);     // not a known operation
    g_metrics.record_store_attempt(nullptr, 429, true, 100);

    // Absent series read as 0 through operator[], so count() is used wherever absence, not a zero
    // value, must be shown.
    auto s = parse_exposition(g_metrics.render());
    EXPECT_EQ(s[R"(tovfs2_store_requests_total{op="GetObject",status="206"})"], 2);
    EXPECT_EQ(s[R"(tovfs2_store_requests_total{op="GetObject",status="503"})"], 1);
    EXPECT_EQ(s[R"(tovfs2_store_requests_total{op="HeadObject",status="404"})"], 1);
    EXPECT_EQ(s[R"(tovfs2_store_requests_total{op="PutObject",status="none"})"], 1);
    EXPECT_EQ(s[R"(tovfs2_store_requests_total{op="Other",status="200"})"], 1);
    EXPECT_EQ(s[R"(tovfs2_store_requests_total{op="Other",status="429"})"], 1);
    EXPECT_EQ(s[R"(tovfs2_store_throttled_total{op="GetObject"})"], 1);
    EXPECT_EQ(s[R"(tovfs2_store_throttled_total{op="Other"})"], 1);
    EXPECT_EQ(s.count(R"(tovfs2_store_throttled_total{op="HeadObject"})"), 0u);
    // store_requests reads the same counter the rendered text shows.
    EXPECT_EQ(g_metrics.store_requests("GetObject", 206), 2u);
}

TEST_F(MetricsTest, LatencyHistogramIsCumulative) {
    // 3 ms twice, 20 ms, 5 s: buckets up to 2.5 ms hold nothing, 5 ms two, 25 ms three.
    for (int64_t us : {3000, 3000, 20000, 5000000}) {
        g_metrics.record_store_attempt("GetObject", 206, false, us);
    }
    auto s = parse_exposition(g_metrics.render());
    // at() throws on a missing series, so an absent bucket fails the test instead of reading as 0.
    auto bucket = [&](const char* le) {
        return s.at(
            std::string(R"(tovfs2_store_request_duration_seconds_bucket{op="GetObject",le=")") +
            le + "\"}");
    };
    // The "5" bucket already holds the 5 s sample, showing that le is an inclusive upper bound.
    const std::pair<const char*, double> expected[] = {
        {"0.001", 0}, {"0.0025", 0}, {"0.005", 2}, {"0.01", 2}, {"0.025", 3},
        {"2.5", 3},   {"5", 4},      {"10", 4},    {"30", 4},   {"+Inf", 4}};
    for (const auto& [le, count] : expected) EXPECT_EQ(bucket(le), count) << "le=" << le;
    EXPECT_EQ(s[R"(tovfs2_store_request_duration_seconds_count{op="GetObject"})"], 4);
    // The sum is in seconds: 3000 + 3000 + 20000 + 5000000 µs = 5026000 µs = 5.026 s.
    EXPECT_DOUBLE_EQ(s[R"(tovfs2_store_request_duration_seconds_sum{op="GetObject"})"], 5.026);
    // Operations never seen get no series.
    EXPECT_EQ(s.count(R"(tovfs2_store_request_duration_seconds_count{op="PutObject"})"), 0u);
}

TEST_F(MetricsTest, CountersGaugesAndSampledFamilies) {
    // Counters that are never touched, such as written bytes, still render with 0.
    g_metrics.store_read_bytes.inc(268435456);
    g_metrics.cache_hits.inc(3);
    g_metrics.readahead_wasted.inc();
    g_metrics.open_files.add(2);
    g_metrics.open_files.add(-1);
    {
        // GaugeHold raises the gauge for its lifetime and lowers it at scope exit, so the rendered
        // value is back to 0.
        GaugeHold rename(g_metrics.dir_renames_in_progress);
        EXPECT_EQ(g_metrics.dir_renames_in_progress.value(), 1);
    }
    // A sampled gauge runs its callback at render time. Each sample's label text goes inside
    // braces, and an empty label gives the bare family name.
    g_metrics.set_sampled_gauge("tovfs2_memory_pool_bytes", "pools", [] {
        return std::vector<MetricSample>{{R"(pool="read")", 4194304}, {R"(pool="write")", 0}};
    });
    g_metrics.set_sampled_gauge("tovfs2_memory_limit_bytes", "limit", [] {
        return std::vector<MetricSample>{{"", 1073741824}};
    });
    // Registering a family again replaces it.
    g_metrics.set_sampled_gauge("tovfs2_memory_limit_bytes", "limit", [] {
        return std::vector<MetricSample>{{"", 536870912}};
    });

    auto s = parse_exposition(g_metrics.render());
    EXPECT_EQ(s["tovfs2_store_read_bytes_total"], 268435456);
    EXPECT_EQ(s["tovfs2_store_written_bytes_total"], 0);
    EXPECT_EQ(s["tovfs2_cache_hits_total"], 3);
    EXPECT_EQ(s["tovfs2_readahead_wasted_blocks_total"], 1);
    EXPECT_EQ(s["tovfs2_open_files"], 1);
    EXPECT_EQ(s["tovfs2_dir_renames_in_progress"], 0);
    EXPECT_EQ(s[R"(tovfs2_memory_pool_bytes{pool="read"})"], 4194304);
    EXPECT_EQ(s[R"(tovfs2_memory_pool_bytes{pool="write"})"], 0);
    EXPECT_EQ(s["tovfs2_memory_limit_bytes"], 536870912);
}

TEST(MetricsAddressTest, Syntax) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // A bare number binds 127.0.0.1. These are all refused: ports above 65535, negatives, host
    // names, three-part addresses, an IPv6 host with no colon after the bracket, and an empty
    // port.
    const Case cases[] = {
        {"9100", true, "127.0.0.1", 9100},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:9100", true, "0.0.0.0", 9100},
        {"127.0.0.2:80", true, "127.0.0.2", 80},
        {"[::1]:9100", true, "::1", 9100},
        {"", false, "", 0},
        {"abc", false, "", 0},
        {"70000", false, "", 0},
        {"-1", false, "", 0},
        {"localhost:9100", false, "", 0},
        {"1.2.3:80", false, "", 0},
        {"[::1]9100", false, "", 0},
        {"127.0.0.1:", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        // port starts at 1, so the "0" case proves that the parser wrote the port rather than
        // leaving it alone.
        uint16_t port = 1;
        std::string error;
        EXPECT_EQ(parse_metrics_address(c.text, &host, &port, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            // On failure only a non-empty error is required; host and port are not checked.
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(SyslogFormatTest, DatagramAndSeverities) {
    struct tm tm_buf = {};
    ASSERT_NE(strptime("2026-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", &tm_buf), nullptr);
    // A value of -1 lets mktime work out daylight saving itself, so the local time comes back the
    // same in any time zone.
    tm_buf.tm_isdst = -1;
    const time_t when = mktime(&tm_buf);  // local time, as the datagram shows it
    // Priority 30 is the daemon facility (3 × 8 = 24) plus info severity 6. The day is
    // space-padded to two characters, as syslog timestamps are.
    EXPECT_EQ(syslog_datagram(kSyslogDaemon | kSyslogInfo, when, "tovfs2", 42, "fuse init"),
              "<30>Jan  2 03:04:05 tovfs2[42]: fuse init");

    // Debug and trace both map to the debug severity, since syslog has nothing below it.
    const std::pair<int, int> levels[] = {
        {LOG_LEVEL_FATAL, kSyslogCrit},   {LOG_LEVEL_ERROR, kSyslogErr},
        {LOG_LEVEL_WARN, kSyslogWarning}, {LOG_LEVEL_INFO, kSyslogInfo},
        {LOG_LEVEL_DEBUG, kSyslogDebug},  {LOG_LEVEL_TRACE, kSyslogDebug}};
    for (const auto& [level, severity] : levels) {
        EXPECT_EQ(syslog_severity(level), severity) << tovfs_log_level_str(level);
    }
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
