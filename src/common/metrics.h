// Process-wide counters and gauges served by the metrics endpoint. Request, task and FUSE
// threads update them with relaxed atomic operations, never under a lock; the metrics server
// thread renders them in the Prometheus text format. Values owned elsewhere (memory pools, the
// rename limiter) are sampled at render time through sources registered at start-up.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/util.h"

namespace zarvo::tov::tovfs2 {

// Store operations by their names in the store's protocol; the last one, "Other", takes
// any name not in the list.
inline constexpr std::array<const char*, 16> kStoreOpNames = {"HeadBucket",
                                                              "PutBucket",
                                                              "GetBucketLocation",
                                                              "ListObjects",
                                                              "HeadObject",
                                                              "GetObject",
                                                              "PutObject",
                                                              "AppendObject",
                                                              "DeleteObject",
                                                              "InitMultipartUpload",
                                                              "UploadPart",
                                                              "CompleteMultipartUpload",
                                                              "AbortMultipartUpload",
                                                              "RenameObject",
                                                              "ListMultipartUploads",
                                                              "Other"};
inline constexpr int kStoreOpCount = static_cast<int>(kStoreOpNames.size());
int store_op_index(const char* name);

// Upper bounds (seconds) of the request latency histogram buckets; +Inf follows.
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

class Counter {
  public:
    void inc(uint64_t n = 1) { _value.fetch_add(n, std::memory_order_relaxed); }
    uint64_t value() const { return _value.load(std::memory_order_relaxed); }
    void reset() { _value.store(0, std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> _value{0};
};

// A level that goes up and down: things in progress.
class Gauge {
  public:
    void add(int64_t n) { _value.fetch_add(n, std::memory_order_relaxed); }
    int64_t value() const { return _value.load(std::memory_order_relaxed); }
    void reset() { _value.store(0, std::memory_order_relaxed); }

  private:
    std::atomic<int64_t> _value{0};
};

// Holds one unit of a gauge for the life of the scope.
class GaugeHold {
  public:
    explicit GaugeHold(Gauge& gauge) : _gauge(gauge) { _gauge.add(1); }
    ~GaugeHold() { _gauge.add(-1); }
    GaugeHold(const GaugeHold&) = delete;
    GaugeHold& operator=(const GaugeHold&) = delete;

  private:
    Gauge& _gauge;
};

// One sample of a sampled family: the label text inside the braces (empty for none) and
// the value.
using MetricSample = std::pair<std::string, double>;

class Metrics {
  public:
    // One HTTP exchange with the store. `status` 0: no answer arrived.
    void record_store_attempt(const char* op, int status, bool throttled, int64_t duration_us);
    // Requests of `op` answered with `status` (0: without an answer).
    uint64_t store_requests(const char* op, int status) const;

    Counter store_read_bytes;     // object data received by successful reads
    Counter store_written_bytes;  // object data sent by successful writes
    Counter cache_hits;           // read pieces served from a cached block
    Counter cache_misses;         // reads that went to the store directly
    Counter readahead_wasted;     // blocks loaded and dropped without being read
    Counter renamed_objects;      // keys renamed in the store
    Counter disk_cache_hits;        // block pieces served from the disk cache
    Counter disk_cache_misses;      // block lookups the disk cache could not answer
    Counter disk_cache_read_bytes;  // bytes served from the disk cache
    Counter disk_cache_evictions;   // blocks evicted to keep the disk cache within its size
    Gauge open_files;             // open regular files (each open counts)
    Gauge uploads_in_progress;    // multipart uploads started, not completed nor aborted
    Gauge dir_renames_in_progress;

    // A gauge family read at render time: `read` runs on the metrics server thread and
    // returns the samples. Registering a name again replaces it.
    void set_sampled_gauge(const std::string& name, const std::string& help,
                           std::function<std::vector<MetricSample>()> read);

    // Every family in the Prometheus text exposition format (version 0.0.4).
    std::string render() const;
    // Zeroes the counters and gauges and drops the sampled families (tests).
    void reset();

  private:
    static constexpr int kStatusSlots = 600;  // statuses 0..599; others count as 0
    static constexpr int kBucketCount = static_cast<int>(kLatencyBounds.size()) + 1;

    struct OpStats {
        std::array<std::atomic<uint64_t>, kStatusSlots> by_status{};
        std::array<std::atomic<uint64_t>, kBucketCount> latency{};  // not cumulative
        std::atomic<uint64_t> latency_sum_us{0};
        std::atomic<uint64_t> throttled{0};
    };
    struct SampledFamily {
        std::string name;
        std::string help;
        std::function<std::vector<MetricSample>()> read;
    };

    void render_store(std::string& out) const;

    std::array<OpStats, kStoreOpCount> _ops;
    mutable Mutex _sampled_mtx;
    std::vector<SampledFamily> _sampled GUARDED_BY(_sampled_mtx);
};

extern Metrics g_metrics;

}  // namespace zarvo::tov::tovfs2
