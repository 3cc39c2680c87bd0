// The option table and its registration. Rows are keyed by their long name;
// the help text lists them in key order.
#include "config/cfg.h"

namespace zarvo::tov::tovfs2 {

namespace {

struct OptionRow {
    const char* key;
    const char* short_name;
    const char* value_prompt;
    const char* description;
    bool hidden;
};

constexpr const char* kEndpointHint =
    "url (e.g., https://tov-cn-north-1.zarvocloud.com)";  // kDefaultEndpointHost

const OptionRow kOptionRows[] = {
    // Ownership and access.
    {"tov.fs.uid", "uid", "uid", "UID for files created by tovfs", false},
    {"tov.fs.gid", "gid", "gid", "GID for files created by tovfs", false},
    {"tov.fs.umask", "umask", "umask", "umask for files created by tovfs", false},
    {"tov.fs.direct_io", "direct_io", "direct_io", "enable direct I/O mode, bypassing page cache",
     false},
    {"tov.fs.read_only", "ro", "", "mount as read-only, reject all write operations", false},
    // Bucket and store.
    {"tov.fs.bucket_type", "bucket_type", "FLAT|HIERARCHY|HIERARCHY_XH",
     "override bucket type, skip HeadBucket API call (useful for cross-tenant prefix mount)",
     false},
    {"tov.fs.endpoint", "endpoint", kEndpointHint,
     "TOV endpoint URL, https:// prefix for SSL; if not specified, bucket location will be used",
     false},
    {"tov.fs.ak", "ak", "access key", "TOV access key", false},
    {"tov.fs.sk", "sk", "secret key", "TOV secret key", false},
    {"tov.fs.credentials", "credentials", "file path", "credentials file path containing AK/SK",
     false},
    {"tov.fs.storage_class", "storage_class", "standard|standard_ia",
     "storage class for uploaded objects, case insensitive", false},
    {"tov.fs.create_prefix", "create_prefix", "",
     "create bucket prefix if not exists when mounting", false},
    {"tov.fs.region.auto", "region_auto", "ON or OFF",
     "auto detect bucket region and update endpoint, default is OFF", false},
    // Request client.
    {"tov.fs.multi_thread", "multi_thread", "number",
     "maximum parallel request threads, default is 20", false},
    {"tov.fs.worker_buffer_size", "worker_buffer_size", "size with unit KB/MB/GB",
     "worker buffer size, default is 1MB", false},
    {"tov.sdk.multipart_size", "multipart_size", "size with unit KB/MB/GB in [1MB, 5GB]",
     "part size for multipart upload, default is 16MB", false},
    {"tov.sdk.multipart_threshold", "multipart_threshold", "size with unit KB/MB/GB less than 5GB",
     "file size threshold for multipart upload, default is 100MB; accepted but has no effect: "
     "files written past max_mem_file_size are multipart uploads",
     false},
    {"tov.fs.connect.timeout", "connect_timeout", "milliseconds",
     "connection timeout, default is 3000ms", false},
    {"tov.fs.client.timeout.ms.1st", "client_timeout_ms_1st", "milliseconds",
     "first request timeout, default is 5000ms", false},
    {"tov.fs.client.timeout", "client_timeout", "seconds",
     "request timeout, default is 120s (at least 30s: a smaller value is raised to 30s)", false},
    // Metadata and data cache, memory.
    {"tov.fs.meta.expires", "meta_expires", "seconds",
     "metadata cache expiration time, default is 1s", false},
    {"tov.fs.dir.expires", "dir_expires", "seconds",
     "directory metadata cache expiration time, default is 0s (never expires)", false},
    {"tov.fs.lookup_probe", "lookup_probe", "sequential|parallel",
     "flat buckets: when a lookup of a name sends its LIST probe; sequential (default) after "
     "both HEADs missed, parallel together with them, so a missing name costs one round trip "
     "instead of two and an existing one a LIST more",
     false},
    {"tov.fs.data.expires", "data_expires", "seconds",
     "file data cache expiration time, default is 2s", false},
    {"tov.fs.idle.cache.expires", "idle_cache_expires", "milliseconds",
     "idle read cache eviction timeout, default is 1500ms", false},
    {"tov.fs.mem_gc_interval", "mem_gc_interval", "seconds",
     "memory garbage collection interval, default is 0s (disabled)", false},
    {"tov.fs.memory_limit", "memory_limit", "size with unit KB/MB/GB",
     "total memory limit for read/write cache, default is 1GB", false},
    {"tov.fs.mem_cache_limit_size", "mem_cache_limit_size", "", "", true},
    {"tov.fs.max_mem_file_size", "max_mem_file_size", "size with unit KB/MB/GB",
     "maximum file size for in-memory caching, default is 16MB", false},
    {"tov.fs.full_cache_threshold", "full_cache_threshold", "size with unit KB/MB/GB",
     "maximum file size for full caching, default is 0MB (disabled)", false},
    {"tov.fs.max_background", "max_background", "count",
     "kernel limit on in-flight background (readahead / async) requests, default is 64; 0 keeps "
     "the kernel default (12). Sync requests are bounded by -o max_threads instead",
     false},
    {"tov.fs.rw_strategy", "rw_strategy", "mem_random|mem_sequence|preload_write",
     "I/O strategy: mem_random (random R/W for small files), mem_sequence (sequential R/W for "
     "large files), preload_write (preload entire file before writing); accepted but has no "
     "effect",
     false},
    // Read-ahead.
    {"tov.fs.seq_read_gap", "seq_read_gap", "size with unit KB/MB/GB",
     "maximum sequential read gap for preloading, default is 0 (auto: block_size * 2)", false},
    {"tov.fs.seq_read_count", "seq_read_count", "count",
     "minimum sequential read count to trigger preloading", false},
    {"tov.fs.min_seq_read_count", "min_seq_read_count", "", "", true},
    {"tov.fs.preload_strategy", "preload_strategy", "off|full|inc",
     "preloading strategy: off (disabled), full (preload all), inc (incremental), default is full",
     false},
    {"tov.fs.block_size", "block_size", "size with unit KB/MB/GB",
     "block size for read operations, default is 4MB", false},
    {"tov.fs.point_preload_blocks", "point_preload_blocks", "count[ or count1,count2]",
     "number of blocks to preload at file opening, default is 10 or 10,10 (comma or colon "
     "supported)",
     false},
    {"tov.fs.preload_blocks", "preload_blocks", "count",
     "number of blocks to preload, total size = preload_blocks * block_size, default is 64", false},
    {"tov.fs.preload_init_blocks", "preload_init_blocks", "count",
     "initial number of blocks for incremental preloading, default is 16", false},
    {"tov.fs.preload_queue_depth", "preload_queue_depth", "count",
     "max pending preload tasks per file in seq read mode: >0 custom (min=thread_count), "
     "0=2*thread_count(default), <0=unlimited",
     false},
    {"tov.fs.preload_inc_rate", "preload_inc_rate", "float",
     "incremental preloading rate multiplier, default is 1.0", false},
    // Writes and append.
    {"tov.fs.seq_write_size", "seq_write_size", "size with unit KB/MB/GB",
     "minimum sequential write size for optimization, default equals max_mem_file_size", false},
    {"tov.fs.seq_write_count", "seq_write_count", "count",
     "minimum sequential write count to trigger optimization, default is 1000", false},
    {"tov.fs.write_ahead_window", "write_ahead_window", "count",
     "write pipeline out-of-order window size, 0 = disable, default is 0", false},
    {"tov.fs.write_flush_interval", "write_flush_interval", "milliseconds",
     "write pipeline non-max-part buffer max residence time before flush, default is 500ms", false},
    {"tov.fs.append_mode", "append_mode", "off|auto|force",
     "append mode: off (disabled), auto (append when supported), force (force append), default "
     "is off",
     false},
    {"tov.fs.append_buffer_size", "append_buffer_size", "size with unit KB/MB/GB",
     "append write buffer size, 0 to disable buffering, default is 16MB", false},
    {"tov.fs.append_flush_interval", "append_flush_interval", "milliseconds",
     "append buffer max residence time before flush, default is 100ms", false},
    {"tov.fs.append_auto_convert", "append_auto_convert", "on|off",
     "auto convert normal object to appendable when opened with O_APPEND and O_TRUNC, default is "
     "off",
     false},
    // Directory rename.
    {"tov.fs.rename_qps_limit", "rename_qps_limit", "number",
     "client side qps ceiling for directory rename on FLAT buckets, 0 to disable, default is 4000",
     false},
    {"tov.fs.rename_max_in_flight", "rename_max_in_flight", "number",
     "concurrent in-flight rename requests for directory rename, default is 160; larger windows "
     "deepen the queue instead of raising throughput, and may exceed the server side rename quota",
     false},
    {"tov.fs.rename_batch_size", "rename_batch_size", "number",
     "max keys buffered ahead by the rename lister, caps memory, default is 30000", false},
    {"tov.fs.rename_retry_sleep_ms", "rename_retry_sleep_ms", "milliseconds",
     "backoff sleep budget shared by one directory rename on NS buckets, default is 30000ms; "
     "counts the sleeps only, not the list/rename work, and it is approximate: 0 still leaves one "
     "retry per directory, see docs/LIMITATIONS.md",
     false},
    {"tov.fs.enable_fast_rename", "enable_fast_rename", "on|off",
     "NS bucket dir rename uses one server-side RenameObject (default on); set false to fall back "
     "to the per-object DFS path",
     false},
    // Hot loading and logs.
    {"tov.fs.hotloading.conf", "hot_loading_conf", "file path",
     "hot loading configuration file path", false},
    {"tov.fs.log.file", "logfile", "file path", "log file path", false},
    {"tov.sdk.log.file", "sdklogfile", "file path",
     "TOV SDK log file path, default is the fs log path with a _sdk suffix", false},
    {"tov.fs.log.level", "loglevel", "fatal|error|warn|info|debug|trace",
     "log level, case insensitive, default is info", false},
    {"tov.sdk.log.level", "sdkloglevel", "fatal|error|warn|info|debug",
     "TOV SDK log level, case insensitive, default is info", false},
    {"tov.fs.log.rotate_size", "log_rotate_size", "size with unit MB",
     "log file rotation size, default is 128MB", false},
    {"tov.fs.log.quota_size", "log_quota_size", "size with unit MB",
     "log file total quota size, default is 1GB", false},
    {"tov.fs.metrics", "metrics", "[address:]port",
     "serve Prometheus metrics on http://ADDRESS:PORT/metrics, a bare port listens on "
     "127.0.0.1 only, default is off",
     false},
};

}  // namespace

void Config::init_tov_args() {
    _fuse_args["allow_other"] = FUSE_O_ALLOW_OTHER;
    _fuse_args["default_permissions"] = FUSE_O_DEFAULT_PERMISSIONS;
    for (const OptionRow& row : kOptionRows) {
        TovfsConfItem item(row.short_name, row.value_prompt, row.description);
        _tov_args[row.key] = row.hidden ? item.Hidden() : item;
    }
    for (const auto& [key, item] : _tov_args) {
        if (!item.short_name.empty()) _old_tov_args[item.short_name] = key;
    }
}

}  // namespace zarvo::tov::tovfs2
