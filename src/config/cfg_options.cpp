// The option table and its registration. Rows are keyed by their long name; the help text
// lists them in key order. Each row also carries the rules both configuration paths check a
// value against (option_check.h), so that start-up and hot loading cannot drift apart; where
// they are meant to differ the row says how.
#include "config/cfg_options.h"

#include <climits>

#include "config/cfg.h"

namespace zarvo::tov::tovfs2 {

namespace {

// Only the endpoint row below reads this text, as the prompt shown for its value. The value itself
// is not derived from it.
constexpr const char* kEndpointHint =
    "url (e.g., https://tov-cn-north-1.zarvocloud.com)";  // kDefaultEndpointHost

// Each row ties a long key to its short name, help text and start rule. A row that also has
// hot_key can be set from the hot-loading file under that name, which need not equal the short
// name: tov.fs.mem_gc_interval is mem_shrink_interval there. hot_int or hot_size names the Config
// field a hot value is written to; hot_set_config applies hot rows without either by name. Of the
// 28 hot keys, three set new_client (client_timeout, rename_qps_limit, client_retries), so a
// change of them asks for a new store client.
const OptionRow kOptionRows[] = {
    // Ownership and access.
    {.key = "tov.fs.uid",
     .short_name = "uid",
     .value_prompt = "uid",
     .description = "UID for files created by tovfs",
     .start = kind_rule(OptionKind::kCNumber)},
    {.key = "tov.fs.gid",
     .short_name = "gid",
     .value_prompt = "gid",
     .description = "GID for files created by tovfs",
     .start = kind_rule(OptionKind::kCNumber)},
    {.key = "tov.fs.umask",
     .short_name = "umask",
     .value_prompt = "umask",
     .description = "umask for files created by tovfs",
     .start = kind_rule(OptionKind::kCNumber)},
    {.key = "tov.fs.direct_io",
     .short_name = "direct_io",
     .value_prompt = "direct_io",
     .description = "enable direct I/O mode, bypassing page cache",
     .start = kind_rule(OptionKind::kFlag)},
    {.key = "tov.fs.read_only",
     .short_name = "ro",
     .value_prompt = "",
     .description = "mount as read-only, reject all write operations",
     .start = kind_rule(OptionKind::kFlag)},
    // Bucket and store.
    {.key = "tov.fs.bucket_type",
     .short_name = "bucket_type",
     .value_prompt = "FLAT|HIERARCHY|HIERARCHY_XH",
     .description =
         "override bucket type, skip HeadBucket API call (useful for cross-tenant prefix mount)",
     .start = words_rule("FLAT|HIERARCHY|HIERARCHY_XH")},
    {.key = "tov.fs.endpoint",
     .short_name = "endpoint",
     .value_prompt = kEndpointHint,
     .description = "TOV endpoint URL, https:// prefix for SSL; if not specified, bucket location "
                    "will be used",
     .start = kind_rule(OptionKind::kText)},
    {.key = "tov.fs.ak",
     .short_name = "ak",
     .value_prompt = "access key",
     .description = "TOV access key",
     .start = kind_rule(OptionKind::kText)},
    {.key = "tov.fs.sk",
     .short_name = "sk",
     .value_prompt = "secret key",
     .description = "TOV secret key",
     .start = kind_rule(OptionKind::kText)},
    {.key = "tov.fs.credentials",
     .short_name = "credentials",
     .value_prompt = "file path",
     .description = "credentials file path containing AK/SK",
     .start = kind_rule(OptionKind::kText)},
    {.key = "tov.fs.storage_class",
     .short_name = "storage_class",
     .value_prompt = "standard|standard_ia",
     .description = "storage class for uploaded objects, case insensitive",
     .start = words_rule("STANDARD|STANDARD_IA")},
    {.key = "tov.fs.create_prefix",
     .short_name = "create_prefix",
     .value_prompt = "",
     .description = "create bucket prefix if not exists when mounting",
     .start = kind_rule(OptionKind::kFlag)},
    {.key = "tov.fs.region.auto",
     .short_name = "region_auto",
     .value_prompt = "ON or OFF",
     .description = "auto detect bucket region and update endpoint, default is OFF",
     .start = words_rule("OFF|ON")},
    // Request client.
    {.key = "tov.fs.multi_thread",
     .short_name = "multi_thread",
     .value_prompt = "number",
     .description = "maximum parallel request threads, default is 20",
     .start = count_rule(),
     .start_message = StartMessage::kNumberString},
    {.key = "tov.fs.worker_buffer_size",
     .short_name = "worker_buffer_size",
     .value_prompt = "size with unit KB/MB/GB",
     .description = "worker buffer size, default is 1MB",
     .start = size_rule(),
     .start_message = StartMessage::kNumberString},
    {.key = "tov.sdk.multipart_size",
     .short_name = "multipart_size",
     .value_prompt = "size with unit KB/MB/GB in [1MB, 5GB]",
     .description = "part size for multipart upload, default is 16MB",
     .start = size_rule(1LL << 20, 5LL << 30)},
    {.key = "tov.sdk.multipart_threshold",
     .short_name = "multipart_threshold",
     .value_prompt = "size with unit KB/MB/GB less than 5GB",
     .description =
         "file size threshold for multipart upload, default is 100MB; accepted but has no effect: "
         "files written past max_mem_file_size are multipart uploads",
     .start = size_rule(),
     .start_message = StartMessage::kNumberString},
    {.key = "tov.fs.connect.timeout",
     .short_name = "connect_timeout",
     .value_prompt = "milliseconds",
     .description = "connection timeout, default is 3000ms",
     .start = millis_rule(0, kNoMax),
     .start_message = StartMessage::kNumberString},
    {.key = "tov.fs.client.timeout.ms.1st",
     .short_name = "client_timeout_ms_1st",
     .value_prompt = "milliseconds",
     .description = "first request timeout, default is 5000ms",
     .start = millis_rule(0, kNoMax),
     .start_message = StartMessage::kNumberString},
    {.key = "tov.fs.client.timeout",
     .short_name = "client_timeout",
     .value_prompt = "seconds",
     .description =
         "request timeout, default is 120s (at least 30s: a smaller value is raised to 30s)",
     .start = seconds_rule(1),
     .hot_key = "client_timeout",
     .hot = seconds_rule(30),
     .hot_int = &Config::_client_timeout,
     .new_client = true,
     .differs = "the command line takes a value above 1000 as milliseconds and raises one below "
                "30 to 30 seconds; the hot-loading file takes seconds only and refuses a value "
                "below 30"},
    // Metadata and data cache, memory.
    {.key = "tov.fs.meta.expires",
     .short_name = "meta_expires",
     .value_prompt = "seconds",
     .description =
         "metadata cache expiration time, default is 1s: for that long the attributes of a name "
         "looked up, listed or changed through this mount answer stat, ls -l and open without a "
         "request, also after the kernel forgot the name, and an unchanged file opened again is "
         "read from the page cache (with 60, three rounds of stat over 100 files send no "
         "request after the first round, three cat of a 64 MiB file no GET after the first)",
     .start = seconds_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "meta_expires",
     .hot_int = &Config::_meta_expires},
    {.key = "tov.fs.meta.forgotten_max",
     .short_name = "meta_forgotten_max",
     .value_prompt = "names",
     .description = "names whose attributes and inode numbers the metadata cache keeps after the "
                    "kernel forgot them, the least recently forgotten going first; default is "
                    "1000000 (about 320 bytes each, 305 MiB for a million), 0 keeps none",
     .start = count_rule(0),
     .start_message = StartMessage::kInvalid},
    {.key = "tov.fs.dir.expires",
     .short_name = "dir_expires",
     .value_prompt = "seconds",
     .description = "directory metadata cache expiration time, default is 0s (never expires)",
     .start = seconds_rule(0),
     .start_message = StartMessage::kInvalid},
    {.key = "tov.fs.lookup_probe",
     .short_name = "lookup_probe",
     .value_prompt = "sequential|parallel",
     .description =
         "flat buckets: when a lookup of a name sends its LIST probe; sequential (default) after "
         "both HEADs missed, parallel together with them, so a missing name costs one round trip "
         "instead of two and an existing one a LIST more",
     .start = words_rule("SEQUENTIAL|PARALLEL"),
     .hot_key = "lookup_probe"},
    {.key = "tov.fs.cache_dir",
     .short_name = "cache_dir",
     .value_prompt = "directory",
     .description =
         "keep object data read from the store in this local directory, across reads and "
         "mounts, by object version; the directory must exist and be writable and may serve one "
         "mount at a time; default is off",
     .start = kind_rule(OptionKind::kText)},
    {.key = "tov.fs.cache_size",
     .short_name = "cache_size",
     .value_prompt = "size with unit MB/GB",
     .description = "largest size of the cache_dir data, least recently used blocks go first; "
                    "default is 10GB, never more than the free space of its filesystem less 5%",
     .start = size_rule(1LL << 20),
     .start_message = StartMessage::kInvalid},
    {.key = "tov.fs.data.expires",
     .short_name = "data_expires",
     .value_prompt = "seconds",
     .description = "file data cache expiration time, default is 2s",
     .start = seconds_rule(0),
     .start_message = StartMessage::kInvalid},
    {.key = "tov.fs.idle.cache.expires",
     .short_name = "idle_cache_expires",
     .value_prompt = "milliseconds",
     .description = "idle read cache eviction timeout, default is 1500ms",
     .start = millis_rule(0),
     .start_message = StartMessage::kInvalid},
    {.key = "tov.fs.mem_gc_interval",
     .short_name = "mem_gc_interval",
     .value_prompt = "seconds",
     .description = "interval of the periodic shrink of the buffer pools, default is 0s "
                    "(disabled; buffers idle for 30s are freed anyway)",
     .start = seconds_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "mem_shrink_interval",
     .hot_int = &Config::_mem_shrink_interval},
    {.key = "tov.fs.memory_limit",
     .short_name = "memory_limit",
     .value_prompt = "size with unit KB/MB/GB",
     .description = "total memory limit for read/write cache, default is 1GB",
     .start = size_rule(),
     .hot_key = "memory_limit",
     .hot = size_rule(1),
     .hot_size = &Config::_mem_limit,
     .differs = "the command line ignores a value that is not a size and takes 0 or less as 80 "
                "% of the free memory; the hot-loading file refuses both"},
    {.key = "tov.fs.mem_cache_limit_size",
     .short_name = "mem_cache_limit_size",
     .value_prompt = "",
     .description = "",
     .hidden = true,
     .start = kind_rule(OptionKind::kCNumber)},
    {.key = "tov.fs.max_mem_file_size",
     .short_name = "max_mem_file_size",
     .value_prompt = "size with unit KB/MB/GB",
     .description = "maximum file size for in-memory caching, default is 16MB",
     .start = size_rule(),
     .start_message = StartMessage::kInvalid},
    {.key = "tov.fs.full_cache_threshold",
     .short_name = "full_cache_threshold",
     .value_prompt = "size with unit KB/MB/GB",
     .description = "maximum file size for full caching, default is 0MB (disabled)",
     .start = size_rule(),
     .start_message = StartMessage::kInvalid,
     .hot_key = "full_cache_threshold"},
    {.key = "tov.fs.max_background",
     .short_name = "max_background",
     .value_prompt = "count",
     .description = "kernel limit on in-flight background (readahead / async) requests, default is "
                    "64; 0 keeps "
                    "the kernel default (12). Sync requests are bounded by -o max_threads instead",
     .start = count_rule(0),
     .start_message = StartMessage::kInvalid},
    {.key = "tov.fs.rw_strategy",
     .short_name = "rw_strategy",
     .value_prompt = "mem_random|mem_sequence|preload_write",
     .description =
         "I/O strategy: mem_random (random R/W for small files), mem_sequence (sequential R/W for "
         "large files), preload_write (preload entire file before writing); accepted but has no "
         "effect",
     .start = words_rule("MEM_RANDOM|MEM_SEQUENCE|PRELOAD_WRITE")},
    // Read-ahead.
    {.key = "tov.fs.seq_read_gap",
     .short_name = "seq_read_gap",
     .value_prompt = "size with unit KB/MB/GB",
     .description =
         "maximum sequential read gap for preloading, default is 0 (auto: block_size * 2)",
     .start = size_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "seq_read_gap",
     .hot_size = &Config::_seq_read_gap},
    {.key = "tov.fs.seq_read_count",
     .short_name = "seq_read_count",
     .value_prompt = "count",
     .description = "minimum sequential read count to trigger preloading",
     .start = count_rule(-1),
     .start_message = StartMessage::kInvalid,
     .hot_key = "seq_read_count",
     .hot = count_rule(),
     .hot_int = &Config::_seq_read_count,
     .differs = "the command line refuses a value below -1 and caps it at 10000; the "
                "hot-loading file takes any integer"},
    {.key = "tov.fs.min_seq_read_count",
     .short_name = "min_seq_read_count",
     .value_prompt = "",
     .description = "",
     .hidden = true,
     .start = count_rule(-1),
     .start_message = StartMessage::kInvalid},
    {.key = "tov.fs.preload_strategy",
     .short_name = "preload_strategy",
     .value_prompt = "off|full|inc",
     .description = "preloading strategy: off (disabled), full (preload all), inc (incremental), "
                    "default is full",
     .start = words_rule("FULL|INC|OFF|"),
     .hot_key = "preload_strategy"},
    {.key = "tov.fs.block_size",
     .short_name = "block_size",
     .value_prompt = "size with unit KB/MB/GB",
     .description = "block size for read operations, default is 4MB",
     .start = size_rule(1LL << 20),
     .start_message = StartMessage::kNumberString,
     .raise_to_min = true},
    {.key = "tov.fs.point_preload_blocks",
     .short_name = "point_preload_blocks",
     .value_prompt = "count[ or count1,count2]",
     .description =
         "number of blocks to preload at file opening, default is 10 or 10,10 (comma or colon "
         "supported)",
     .start = kind_rule(OptionKind::kBlocks),
     .hot_key = "point_preload_blocks"},
    {.key = "tov.fs.preload_blocks",
     .short_name = "preload_blocks",
     .value_prompt = "count",
     .description =
         "number of blocks to preload, total size = preload_blocks * block_size, default is 64",
     .start = count_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "preload_blocks",
     .hot_int = &Config::_preload_blocks},
    {.key = "tov.fs.preload_init_blocks",
     .short_name = "preload_init_blocks",
     .value_prompt = "count",
     .description = "initial number of blocks for incremental preloading, default is 16",
     .start = count_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "preload_init_blocks",
     .hot_int = &Config::_preload_init_blocks},
    {.key = "tov.fs.preload_queue_depth",
     .short_name = "preload_queue_depth",
     .value_prompt = "count",
     .description =
         "max pending preload tasks per file in seq read mode: >0 custom (min=thread_count), "
         "0=2*thread_count(default), <0=unlimited",
     .start = count_rule(),
     .start_message = StartMessage::kInvalid,
     .hot_key = "preload_queue_depth",
     .hot_int = &Config::_preload_queue_depth},
    {.key = "tov.fs.preload_inc_rate",
     .short_name = "preload_inc_rate",
     .value_prompt = "float",
     .description = "incremental preloading rate multiplier, default is 1.0",
     .start = {OptionKind::kDecimal, 0, 1000, nullptr}},
    // Writes and append.
    {.key = "tov.fs.seq_write_size",
     .short_name = "seq_write_size",
     .value_prompt = "size with unit KB/MB/GB",
     .description =
         "minimum sequential write size for optimization, default equals max_mem_file_size",
     .start = size_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "seq_write_size",
     .hot_size = &Config::_seq_write_size},
    {.key = "tov.fs.seq_write_count",
     .short_name = "seq_write_count",
     .value_prompt = "count",
     .description = "minimum sequential write count to trigger optimization, default is 1000",
     .start = count_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "seq_write_count",
     .hot_int = &Config::_seq_write_count},
    {.key = "tov.fs.write_ahead_window",
     .short_name = "write_ahead_window",
     .value_prompt = "count",
     .description = "write pipeline out-of-order window size, 0 = disable, default is 0",
     .start = count_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "write_ahead_window",
     .hot_int = &Config::_write_ahead_window,
     .differs = "the command line refuses a window whose parts do not fit in the memory limit; "
                "the hot-loading file does not check it"},
    {.key = "tov.fs.write_flush_interval",
     .short_name = "write_flush_interval",
     .value_prompt = "milliseconds",
     .description = "write pipeline: how long a part other than the last may go unwritten "
                    "before it is sent, default is 500ms",
     .start = millis_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "write_flush_interval",
     .hot_int = &Config::_write_flush_interval_ms},
    {.key = "tov.fs.append_mode",
     .short_name = "append_mode",
     .value_prompt = "off|auto|force",
     .description =
         "append mode: off (disabled), auto (append when supported), force (force append), default "
         "is off",
     .start = words_rule("AUTO|FORCE|OFF|")},
    {.key = "tov.fs.append_buffer_size",
     .short_name = "append_buffer_size",
     .value_prompt = "size with unit KB/MB/GB",
     .description = "append write buffer size, 0 to disable buffering, default is 16MB",
     .start = size_rule(),
     .start_message = StartMessage::kNumberString},
    {.key = "tov.fs.append_flush_interval",
     .short_name = "append_flush_interval",
     .value_prompt = "milliseconds",
     .description = "append buffer max residence time before flush, default is 100ms",
     .start = millis_rule(0),
     .start_message = StartMessage::kInvalid},
    {.key = "tov.fs.append_auto_convert",
     .short_name = "append_auto_convert",
     .value_prompt = "on|off",
     .description = "auto convert normal object to appendable when opened with O_APPEND and "
                    "O_TRUNC, default is "
                    "off",
     .start = kind_rule(OptionKind::kOnElseOff),
     .hot_key = "append_auto_convert"},
    // Directory rename.
    {.key = "tov.fs.rename_qps_limit",
     .short_name = "rename_qps_limit",
     .value_prompt = "number",
     .description = "client side qps ceiling for directory rename on FLAT buckets, 0 to disable, "
                    "default is 4000",
     .start = count_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "rename_qps_limit",
     .hot_int = &Config::_rename_qps_limit,
     .new_client = true},
    {.key = "tov.fs.rename_max_in_flight",
     .short_name = "rename_max_in_flight",
     .value_prompt = "number",
     .description = "concurrent in-flight rename requests for directory rename, default is 160; "
                    "larger windows "
                    "deepen the queue instead of raising throughput, and may exceed the server "
                    "side rename quota",
     .start = count_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "rename_max_in_flight",
     .hot = count_rule(1),
     .hot_int = &Config::_rename_max_in_flight,
     .differs = "the command line takes 0 as the default of 160; the hot-loading file refuses 0"},
    {.key = "tov.fs.rename_batch_size",
     .short_name = "rename_batch_size",
     .value_prompt = "number",
     .description = "max keys buffered ahead by the rename lister, caps memory, default is 30000",
     .start = count_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "rename_batch_size",
     .hot = count_rule(1),
     .hot_int = &Config::_rename_batch_size,
     .differs = "the command line takes 0 as the default of 30000; the hot-loading file refuses "
                "0"},
    {.key = "tov.fs.rename_retry_sleep_ms",
     .short_name = "rename_retry_sleep_ms",
     .value_prompt = "milliseconds",
     .description =
         "backoff sleep budget shared by one directory rename on NS buckets, default is 30000ms; "
         "counts the sleeps only, not the list/rename work, and it is approximate: 0 still leaves "
         "one "
         "retry per directory, see docs/LIMITATIONS.md",
     .start = millis_rule(0),
     .start_message = StartMessage::kInvalid,
     .hot_key = "rename_retry_sleep_ms",
     .hot_int = &Config::_rename_retry_sleep_ms},
    {.key = "tov.fs.enable_fast_rename",
     .short_name = "enable_fast_rename",
     .value_prompt = "on|off",
     .description = "NS bucket dir rename uses one server-side RenameObject (default on); set "
                    "false to fall back "
                    "to the per-object DFS path",
     .start = kind_rule(OptionKind::kOnOff),
     .hot_key = "enable_fast_rename",
     .differs = "the command line takes a bare flag as on and stops on another word; the "
                "hot-loading file keeps the setting and logs a warning"},
    // Hot loading and logs.
    {.key = "tov.fs.hotloading.conf",
     .short_name = "hot_loading_conf",
     .value_prompt = "file path",
     .description = "hot loading configuration file path",
     .start = kind_rule(OptionKind::kText)},
    {.key = "tov.fs.log.file",
     .short_name = "logfile",
     .value_prompt = "file path",
     .description = "log file path",
     .start = kind_rule(OptionKind::kText)},
    {.key = "tov.sdk.log.file",
     .short_name = "sdklogfile",
     .value_prompt = "file path",
     .description = "TOV SDK log file path, default is the fs log path with a _sdk suffix",
     .start = kind_rule(OptionKind::kText)},
    {.key = "tov.fs.log.level",
     .short_name = "loglevel",
     .value_prompt = "fatal|error|warn|info|debug|trace",
     .description = "log level, case insensitive, default is info",
     .start = words_rule("FATAL|ERROR|WARN|INFO|DEBUG|TRACE"),
     .hot_key = "log_level",
     .differs = "the command line ignores an unknown level; the hot-loading file refuses it"},
    {.key = "tov.sdk.log.level",
     .short_name = "sdkloglevel",
     .value_prompt = "fatal|error|warn|info|debug",
     .description = "TOV SDK log level, case insensitive, default is info",
     .start = words_rule("FATAL|ERROR|WARN|INFO|DEBUG"),
     .hot_key = "sdk_log_level",
     .differs = "the command line ignores an unknown level; the hot-loading file refuses it"},
    {.key = "tov.fs.log.rotate_size",
     .short_name = "log_rotate_size",
     .value_prompt = "size with unit MB",
     .description = "log file rotation size, default is 128MB",
     .start = {OptionKind::kMiB, 1, 2047, nullptr},
     .hot_key = "log_rotate_size",
     .hot = size_rule((10LL << 20) + 1, (2LL << 30) - 1),
     .differs = "the command line takes whole MiB from 1 to 2047, no more than the log quota; "
                "the hot-loading file takes bytes (units allowed) above 10 MiB and below 2 GiB "
                "and does not check the quota"},
    {.key = "tov.fs.log.quota_size",
     .short_name = "log_quota_size",
     .value_prompt = "size with unit MB",
     .description = "log file total quota size, default is 1GB",
     .start = {OptionKind::kMiB, 1, INT_MAX, nullptr},
     .hot_key = "log_quota_size",
     .hot = size_rule(1),
     .hot_size = &Config::_log_quota_size,
     .differs = "the command line takes whole MiB; the hot-loading file takes bytes (units "
                "allowed)"},
    {.key = "tov.fs.metrics",
     .short_name = "metrics",
     .value_prompt = "[address:]port",
     .description =
         "serve Prometheus metrics on http://ADDRESS:PORT/metrics, a bare port listens on "
         "127.0.0.1 only, default is off",
     .start = kind_rule(OptionKind::kText)},
    // Read only from the hot-loading file.
    {.key = nullptr,
     .hot_key = "client_retries",
     .hot = count_rule(1),
     .hot_int = &Config::_client_retries,
     .new_client = true,
     .differs = "only the hot-loading file sets it; the command line has no option for it"},
};

}  // namespace

// The span covers every row, including the hot-only client_retries row whose key is nullptr. A
// caller walking it for command-line options must skip that row, as find_option and init_tov_args
// do.
std::span<const OptionRow> option_rows() { return kOptionRows; }

// Linear scan with an exact, case-sensitive comparison of the full long key, prefix included; the
// first row with an equal key wins.
const OptionRow* find_option(const std::string& key) {
    for (const OptionRow& row : kOptionRows) {
        // A row without a long key is skipped, so client_retries can never be found by a
        // command-line key.
        if (row.key != nullptr && key == row.key) return &row;
    }
    // Short names are not matched here. "uid" finds nothing, while "tov.fs.uid" finds its row;
    // short names reach long keys through _old_tov_args.
    return nullptr;
}

// The same scan by the hot-loading name; hot_set_config uses the row to find the key's rule and
// its target field.
const OptionRow* find_hot_option(const std::string& hot_key) {
    for (const OptionRow& row : kOptionRows) {
        // Rows without hot_key, such as tov.fs.uid or tov.fs.block_size, never match, so a
        // hot-loading line naming them makes hot_set_config return false.
        if (row.hot_key != nullptr && hot_key == row.hot_key) return &row;
    }
    // For log_rotate_size the found row's hot rule spans 10485761 to 2147483647 bytes, so a 3GB
    // value is above the maximum; hot_set_config warns and ignores it.
    return nullptr;
}

// Fills the maps that command-line parsing looks up: two FUSE flags by name, each row with a long
// key under that key, and each short name back to its long key.
void Config::init_tov_args() {
    _fuse_args["allow_other"] = FUSE_O_ALLOW_OTHER;
    _fuse_args["default_permissions"] = FUSE_O_DEFAULT_PERMISSIONS;
    // Rows are stored by long key, so table order decides nothing here. The hot-only row has no
    // long key and gets no command-line item.
    for (const OptionRow& row : kOptionRows) {
        if (row.key == nullptr) continue;
        TovfsConfItem item(row.short_name, row.value_prompt, row.description);
        // A hidden row (mem_cache_limit_size, min_seq_read_count) still gets an item under its
        // key. The only difference is that its item is stored through Hidden().
        _tov_args[row.key] = row.hidden ? item.Hidden() : item;
    }
    // Built after every item is in place, from _tov_args rather than the table, so each short name
    // points at the long key of a stored item. For example, ro maps to tov.fs.read_only and
    // sdklogfile to tov.sdk.log.file.
    for (const auto& [key, item] : _tov_args) {
        // An item with an empty short name gets no mapping. If two items shared a short name, the
        // one iterated last would overwrite the other; in the table each short name appears once.
        if (!item.short_name.empty()) _old_tov_args[item.short_name] = key;
    }
}

}  // namespace zarvo::tov::tovfs2
