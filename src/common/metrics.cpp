/*
 * Keeps process-wide statistics in g_metrics and renders them as Prometheus text. Each store
 * request is recorded per operation into a status slot, a latency histogram, a microsecond sum and
 * a throttle count. These are all relaxed atomics, so recording never blocks and render reads them
 * while writers go on. Gauges whose values live elsewhere are registered by name through
 * set_sampled_gauge and read through their callbacks at render time. reset zeroes everything and
 * drops the registered gauges.
 */
#include "common/metrics.h"

#include <fmt/format.h>

#include <cstring>

namespace zarvo::tov::tovfs2 {

Metrics g_metrics;

namespace {

// Counters are independent and readers only need each value eventually, so no ordering between
// them is required.
constexpr auto kRelaxed = std::memory_order_relaxed;

void family_header(std::string& out, const char* name, const char* type, const char* help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void scalar(std::string& out, const char* name, const char* type, const char* help, double value) {
    family_header(out, name, type, help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

}  // namespace

int store_op_index(const char* name) {
    if (name != nullptr) {
        // The last name is the catch-all and the loop stops before it, so null or unknown
        // operation names are counted under it.
        for (int i = 0; i + 1 < kStoreOpCount; ++i) {
            if (std::strcmp(name, kStoreOpNames[i]) == 0) return i;
        }
    }
    return kStoreOpCount - 1;
}

void Metrics::record_store_attempt(const char* op, int status, bool throttled,
                                   int64_t duration_us) {
    OpStats& s = _ops[store_op_index(op)];
    // Slot 0 is rendered as "none". Zero, negative and too-large statuses are all counted there as
    // well.
    const int slot = status > 0 && status < kStatusSlots ? status : 0;
    s.by_status[slot].fetch_add(1, kRelaxed);
    // Negative durations count as 0 seconds.
    const uint64_t us = duration_us > 0 ? static_cast<uint64_t>(duration_us) : 0;
    const double seconds = static_cast<double>(us) / 1e6;
    int bucket = 0;
    // A bucket's bound is inclusive: a duration equal to a bound lands in that bucket. Anything
    // above the last bound goes to the extra bucket at index kLatencyBounds.size(), which is
    // rendered as +Inf.
    while (bucket < static_cast<int>(kLatencyBounds.size()) && seconds > kLatencyBounds[bucket]) {
        ++bucket;
    }
    s.latency[bucket].fetch_add(1, kRelaxed);
    s.latency_sum_us.fetch_add(us, kRelaxed);
    if (throttled) s.throttled.fetch_add(1, kRelaxed);
}

uint64_t Metrics::store_requests(const char* op, int status) const {
    const int slot = status > 0 && status < kStatusSlots ? status : 0;
    return _ops[store_op_index(op)].by_status[slot].load(kRelaxed);
}

void Metrics::set_sampled_gauge(const std::string& name, const std::string& help,
                                std::function<std::vector<MetricSample>()> read) {
    MutexLock lock(_sampled_mtx);
    // Registering an existing name replaces its help and callback, so repeated registration never
    // duplicates a family.
    for (SampledFamily& f : _sampled) {
        if (f.name == name) {
            f.help = help;
            f.read = std::move(read);
            return;
        }
    }
    _sampled.push_back(SampledFamily{name, help, std::move(read)});
}

void Metrics::render_store(std::string& out) const {
    auto it = std::back_inserter(out);
    family_header(out, "tovfs2_store_requests_total", "counter",
                  "HTTP requests sent to the store, retries included, by operation and answer "
                  "status (none: no answer arrived).");
    for (int op = 0; op < kStoreOpCount; ++op) {
        for (int status = 0; status < kStatusSlots; ++status) {
            const uint64_t n = _ops[op].by_status[status].load(kRelaxed);
            // Pairs never seen produce no line.
            if (n == 0) continue;
            fmt::format_to(it, "tovfs2_store_requests_total{{op=\"{}\",status=\"{}\"}} {}\n",
                           kStoreOpNames[op], status == 0 ? "none" : std::to_string(status), n);
        }
    }

    family_header(out, "tovfs2_store_request_duration_seconds", "histogram",
                  "Time from sending a store request to the end of its answer, by operation.");
    for (int op = 0; op < kStoreOpCount; ++op) {
        const OpStats& s = _ops[op];
        std::array<uint64_t, kBucketCount> counts;
        uint64_t total = 0;
        // Each bucket is loaded once into counts and then accumulated, because Prometheus buckets
        // are cumulative: per-bucket counts 3, 1, 0 render as 3, 4, 4.
        for (int b = 0; b < kBucketCount; ++b) total += counts[b] = s.latency[b].load(kRelaxed);
        if (total == 0) continue;
        // The count is the sum of the buckets read here, so that the lines agree even while
        // requests are being recorded.
        uint64_t cumulative = 0;
        for (int b = 0; b < kBucketCount; ++b) {
            cumulative += counts[b];
            const std::string le = b < static_cast<int>(kLatencyBounds.size())
                                       ? fmt::format("{}", kLatencyBounds[b])
                                       : "+Inf";
            fmt::format_to(it,
                           "tovfs2_store_request_duration_seconds_bucket{{op=\"{}\",le=\"{}\"}} "
                           "{}\n",
                           kStoreOpNames[op], le, cumulative);
        }
        // The sum is loaded separately from the buckets, so it may already include a request whose
        // bucket was not counted above.
        fmt::format_to(it, "tovfs2_store_request_duration_seconds_sum{{op=\"{}\"}} {}\n",
                       kStoreOpNames[op],
                       static_cast<double>(s.latency_sum_us.load(kRelaxed)) / 1e6);
        fmt::format_to(it, "tovfs2_store_request_duration_seconds_count{{op=\"{}\"}} {}\n",
                       kStoreOpNames[op], total);
    }

    family_header(out, "tovfs2_store_throttled_total", "counter",
                  "Throttling answers of the store (429, or 503 with a slow-down code), by "
                  "operation.");
    for (int op = 0; op < kStoreOpCount; ++op) {
        const uint64_t n = _ops[op].throttled.load(kRelaxed);
        if (n != 0) {
            fmt::format_to(it, "tovfs2_store_throttled_total{{op=\"{}\"}} {}\n", kStoreOpNames[op],
                           n);
        }
    }
}

std::string Metrics::render() const {
    std::string out;
    out.reserve(8192);
    render_store(out);
    // Converts a counter's or gauge's value() to double for output.
    auto value = [](const auto& m) { return static_cast<double>(m.value()); };
    scalar(out, "tovfs2_store_read_bytes_total", "counter",
           "Object data received from the store by successful reads.", value(store_read_bytes));
    scalar(out, "tovfs2_store_written_bytes_total", "counter",
           "Object data sent to the store by successful writes (PUT, part, append).",
           value(store_written_bytes));
    scalar(out, "tovfs2_cache_hits_total", "counter",
           "Read pieces served from the block cache of open files.", value(cache_hits));
    scalar(out, "tovfs2_cache_misses_total", "counter",
           "Reads that found no cached block and went to the store directly.", value(cache_misses));
    scalar(out, "tovfs2_readahead_wasted_blocks_total", "counter",
           "Blocks loaded ahead of readers and dropped without being read.",
           value(readahead_wasted));
    scalar(out, "tovfs2_open_files", "gauge", "Open regular files (every open counts).",
           value(open_files));
    scalar(out, "tovfs2_uploads_in_progress", "gauge",
           "Multipart uploads started and neither completed nor aborted.",
           value(uploads_in_progress));
    scalar(out, "tovfs2_dir_renames_in_progress", "gauge", "Directory renames running.",
           value(dir_renames_in_progress));
    scalar(out, "tovfs2_renamed_objects_total", "counter",
           "Objects renamed in the store (files, and the entries of renamed directories).",
           value(renamed_objects));
    scalar(out, "tovfs2_disk_cache_hits_total", "counter",
           "Reads of cached blocks served from the disk cache (cache_dir).", value(disk_cache_hits));
    scalar(out, "tovfs2_disk_cache_misses_total", "counter",
           "Blocks the disk cache did not hold when a read needed them.",
           value(disk_cache_misses));
    scalar(out, "tovfs2_disk_cache_read_bytes_total", "counter",
           "Object data served from the disk cache instead of the store.",
           value(disk_cache_read_bytes));
    scalar(out, "tovfs2_disk_cache_evictions_total", "counter",
           "Blocks evicted from the disk cache to stay within cache_size.",
           value(disk_cache_evictions));

    std::vector<SampledFamily> sampled;
    {
        MutexLock lock(_sampled_mtx);
        // Copies each family, callback included, so the callbacks can run without holding the
        // lock.
        sampled = _sampled;
    }
    // Read outside the lock: a source may take locks of its own.
    for (const SampledFamily& f : sampled) {
        family_header(out, f.name.c_str(), "gauge", f.help.c_str());
        for (const auto& [labels, v] : f.read()) {
            // A sample without labels prints as "name value". Otherwise the labels text goes
            // between braces as given, so it must already be in label syntax such as op="get".
            if (labels.empty()) {
                fmt::format_to(std::back_inserter(out), "{} {}\n", f.name, v);
            } else {
                fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", f.name, labels, v);
            }
        }
    }
    return out;
}

void Metrics::reset() {
    for (OpStats& s : _ops) {
        for (auto& n : s.by_status) n.store(0, kRelaxed);
        for (auto& n : s.latency) n.store(0, kRelaxed);
        s.latency_sum_us.store(0, kRelaxed);
        s.throttled.store(0, kRelaxed);
    }
    // Every Counter member has to appear in this list, or reset leaves it untouched.
    for (Counter* c : {&store_read_bytes, &store_written_bytes, &cache_hits, &cache_misses,
                       &readahead_wasted, &renamed_objects, &disk_cache_hits, &disk_cache_misses,
                       &disk_cache_read_bytes, &disk_cache_evictions}) {
        c->reset();
    }
    for (Gauge* g : {&open_files, &uploads_in_progress, &dir_renames_in_progress}) g->reset();
    // After reset, sampled gauges must be registered again to appear in render.
    MutexLock lock(_sampled_mtx);
    _sampled.clear();
}

}  // namespace zarvo::tov::tovfs2
