// Validation of the option table: every row is checked and converted into its
// field in a fixed order, because later rules use earlier results (the memory
// limit bounds the file and window sizes, read-only forbids forced append).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/sys_util.h"
#include "config/cfg.h"
#include "config/cfg_options.h"
#include "kucsdk/util/log_util.h"
#include "kucsdk/util/string_util.h"

namespace zarvo::tov::tovfs2 {

using sdk::StringUtil;

namespace {

// Used to raise a nonzero append buffer size to at least one MiB.
constexpr int64_t kMiB = 1LL << 20;
// Upper bound on the sequential read count, applied after whichever of its two rows was read.
constexpr int kSeqReadCountCap = 10000;
// Default rename values. They replace any value below 1 once the rename rows are parsed.
constexpr int kRenameMaxInFlightDefault = 160;
constexpr int kRenameBatchSizeDefault = 30000;

}  // namespace

// The quota is read before the rotate size because a rotate size larger than the stored quota,
// given or default, is refused.
void Config::parse_log_rows() {
    // The hot-loading file's directory must pass assert_local_dir against the mount point before
    // the path is kept.
    if (row_set("tov.fs.hotloading.conf")) {
        const std::string& path = row_value("tov.fs.hotloading.conf");
        assert_local_dir("hot_loading", dir_of_path(path), _mountpoint);
        _hot_loading_conf = path;
    }
    if (row_set("tov.fs.log.file")) set_log_file(row_value("tov.fs.log.file"));
    // Without its own row, the SDK log path is derived from _log_path as it stands after the fs
    // log row above was applied. An empty result leaves the SDK log file unset.
    std::string sdk_log = row_set("tov.sdk.log.file") ? row_value("tov.sdk.log.file")
                                                      : derive_sdk_log_path(_log_path);
    if (!sdk_log.empty()) set_sdk_log_file(sdk_log);

    if (row_set("tov.fs.log.level")) set_log_level(row_value("tov.fs.log.level"));
    // The SDK log level falls back to INFO when no row gives one.
    set_sdk_log_level(row_set("tov.sdk.log.level") ? row_value("tov.sdk.log.level") : "INFO");

    if (row_set("tov.fs.log.quota_size")) {
        const CheckedValue quota = start_value("tov.fs.log.quota_size");
        if (!quota.ok()) die("invalid log quota size: {}", row_value("tov.fs.log.quota_size"));
        _log_quota_size.store(quota.number);
    }
    int64_t rotate = kDefaultLogRotateSize;
    if (row_set("tov.fs.log.rotate_size")) {
        const CheckedValue mib = start_value("tov.fs.log.rotate_size");
        // Tested before the generic ok() check so that a too-large value gets the message naming
        // the row's start.max.
        if (mib.status == CheckStatus::kAboveMax) {
            die("log rotate size too large: {} MB, max {} MB", mib.number,
                find_option("tov.fs.log.rotate_size")->start.max);
        }
        if (!mib.ok()) die("invalid log rotate size: {}", row_value("tov.fs.log.rotate_size"));
        rotate = mib.number;
        // Example: a 100 MiB quota with a 200 MiB rotate size is refused here.
        if (rotate > _log_quota_size.load()) {
            die("invalid log rotate size: {}, quota_size: {}", rotate, _log_quota_size.load());
        }
    }
    set_log_rotate_size(rotate);
}

// Reads identity, mount flags, endpoint and credentials. The _read_only flag set here is what
// parse_write_rows later checks against force append.
void Config::parse_identity_rows() {
    if (row_set("tov.fs.uid")) {
        // Only an effective uid of 0 may set the uid or gid rows; anyone else is refused.
        if (geteuid() != 0) die("only root user can specify uid");
        _tovfs_uid = static_cast<uid_t>(start_value("tov.fs.uid").number);
        _is_tovfs_uid = true;
    }
    if (row_set("tov.fs.gid")) {
        if (geteuid() != 0) die("only root user can specify gid");
        _tovfs_gid = static_cast<gid_t>(start_value("tov.fs.gid").number);
        _is_tovfs_gid = true;
    }
    if (row_set("tov.fs.umask")) {
        // Only the nine permission bits are kept, so 07022 becomes 022.
        _tovfs_mask = static_cast<mode_t>(start_value("tov.fs.umask").number & 0777);
        _is_tovfs_umask = true;
    }
    if (row_set("tov.fs.direct_io")) _is_direct_io = true;
    if (row_set("tov.fs.read_only")) _read_only = true;
    if (row_set("tov.fs.endpoint")) _endpoint = row_value("tov.fs.endpoint");
    if (row_set("tov.fs.metrics")) _metrics_address = row_value("tov.fs.metrics");
    // Without a row, the path is built from HOME. When HOME is unset too, _credentials_path keeps
    // its prior value.
    if (row_set("tov.fs.credentials")) {
        _credentials_path = row_value("tov.fs.credentials");
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        _credentials_path = std::string(home) + "/.kuc/credentials";
    }
    // The key pair is assigned under _mutex, which stays held until the function returns.
    MutexLock lock(_mutex);
    if (row_set("tov.fs.ak")) _ak = row_value("tov.fs.ak");
    if (row_set("tov.fs.sk")) _sk = row_value("tov.fs.sk");
}

void Config::parse_cache_rows() {
    parse_tov_arg(_meta_expires, "tov.fs.meta.expires");
    parse_tov_arg(_meta_forgotten_max, "tov.fs.meta.forgotten_max");
    parse_tov_arg(_dir_expires, "tov.fs.dir.expires");
    parse_tov_arg(_data_expires, "tov.fs.data.expires");
    if (row_set("tov.fs.lookup_probe")) {
        const std::string& value = row_value("tov.fs.lookup_probe");
        // set_lookup_probe returns false for a word it does not accept, and that is reported
        // through die with the expected choices.
        if (!set_lookup_probe(value))
            die("invalid lookup_probe: {}, expect sequential|parallel", value);
    }
    parse_tov_arg(_idle_cache_expires, "tov.fs.idle.cache.expires");
    if (row_set("tov.fs.create_prefix")) _create_prefix = true;
    if (row_set("tov.fs.region.auto")) {
        const CheckedValue on = start_value("tov.fs.region.auto");
        if (!on.ok()) die("invalid region auto: {}", row_value("tov.fs.region.auto"));
        // Auto region is turned on only by a checked number of exactly 1.
        _region_auto = on.number == 1;
    }
    if (row_set("tov.fs.bucket_type")) {
        const CheckedValue type = start_value("tov.fs.bucket_type");
        if (!type.ok()) {
            die("invalid bucket type: {}, expect FLAT|HIERARCHY|HIERARCHY_XH",
                row_value("tov.fs.bucket_type"));
        }
        // start_value yields the word's index, which is shifted up by one, so the first word
        // stores 1.
        _bucket_type = static_cast<int>(type.number) + 1;  // the words in BucketType order
    }
    if (row_set("tov.fs.storage_class")) {
        const std::string& value = row_value("tov.fs.storage_class");
        // The rule only validates. The stored text is the row's value in upper case.
        if (!start_value("tov.fs.storage_class").ok()) die("invalid storage class: {}", value);
        // Sent as the store spells it: STANDARD or STANDARD_IA.
        _storage_class = StringUtil::upper(value);
    }
}

void Config::parse_disk_cache_rows() {
    // The cache size is parsed even without a directory, but then only a warning notes it.
    parse_tov_arg(_cache_size, "tov.fs.cache_size");
    if (!row_set("tov.fs.cache_dir")) {
        if (row_set("tov.fs.cache_size"))
            LOG_WARN("tov.fs.cache_size has no effect without cache_dir");
        return;
    }
    const std::string& dir = row_value("tov.fs.cache_dir");
    if (dir.empty()) die("invalid tov.fs.cache_dir: a directory is needed");
    // Exists, is a directory, and lies outside the mount point.
    assert_local_dir("cache", dir, _mountpoint);
    // access() tests the real user's read, write and search permission; on failure the errno text
    // is printed.
    if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        die("local directory of cache:{} is not writable, error:{}", dir, strerror(errno));
    }
    // realpath with a null buffer allocates the result, which is copied into _cache_dir and then
    // freed.
    char* resolved = realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) die("unable get absolute path of local directory cache:{}", dir);
    _cache_dir = resolved;
    std::free(resolved);
}

void Config::parse_client_rows() {
    parse_tov_arg(_multi_thread, "tov.fs.multi_thread");
    // hardware_concurrency() may return 0, so the max with 1 keeps at least one thread.
    if (_multi_thread < 1) _multi_thread = std::max(1u, std::thread::hardware_concurrency());
    LOG_INFO("tovfs2 multi thread: {}", _multi_thread);

    parse_tov_arg(_worker_buffer_size, "tov.fs.worker_buffer_size");
    if (row_set("tov.sdk.multipart_size")) {
        const CheckedValue part = start_value("tov.sdk.multipart_size");
        // Only unreadable text dies here. An out-of-range number is stored and then refused by the
        // range check below, with the bounds spelled out.
        if (part.status == CheckStatus::kBadText) {
            die("tov.sdk.multipart_size: invalid number string {}",
                row_value("tov.sdk.multipart_size"));
        }
        _multipart_size = part.number;
    }
    // Checked whether given or not.
    if (check_range(find_option("tov.sdk.multipart_size")->start, _multipart_size) !=
        CheckStatus::kOk) {
        die("tov.sdk.multipart_size({}) must be in [1MB, 5GB]", _multipart_size);
    }
    parse_tov_arg(_multipart_threshold, "tov.sdk.multipart_threshold");
    parse_tov_arg(_connect_timeout, "tov.fs.connect.timeout");
    parse_tov_arg(_client_timeout_ms_1st, "tov.fs.client.timeout.ms.1st");

    if (row_set("tov.fs.client.timeout")) {
        const std::string& value = row_value("tov.fs.client.timeout");
        const CheckedValue timeout = start_value("tov.fs.client.timeout");
        if (!timeout.ok()) die("invalid client timeout: {}", value);
        auto secs = static_cast<int>(timeout.number);
        // Values above 1000 are taken as milliseconds: 60000 becomes 60 seconds, while 5000
        // becomes 5 and is then raised to 30. 1000 itself stays 1000 seconds.
        if (secs > 1000) secs /= 1000;
        if (secs < 30) {
            std::string msg =
                fmt::format("client_timeout({}s) is less than 30s, force set to 30s", secs);
            // The notice is written straight to stderr and flushed, as well as logged.
            std::fprintf(stderr, "%s\n", msg.c_str());
            std::fflush(stderr);
            LOG_ERROR("{}", msg);
            secs = 30;
        }
        _client_timeout.store(secs);
    }
}

// The memory limit comes first because both the file size check here and the write-ahead check in
// parse_write_rows divide it.
void Config::parse_memory_rows() {
    parse_tov_arg(_mem_shrink_interval, "tov.fs.mem_gc_interval");
    if (row_set("tov.fs.memory_limit")) {
        // Unparsable text keeps the default, as the option always did.
        const CheckedValue limit = start_value("tov.fs.memory_limit");
        if (limit.ok()) _mem_limit.store(limit.number);
        LOG_INFO("tovfs2 memory_limit: {}", _mem_limit.load());
    } else if (row_set("tov.fs.mem_cache_limit_size")) {
        LOG_WARN("tov.fs.mem_cache_limit_size is deprecated, use tov.fs.memory_limit instead");
        // Base 0 lets the count be hex or octal, so "0x10" means 16 MiB.
        long long mib = std::strtoll(row_value("tov.fs.mem_cache_limit_size").c_str(), nullptr, 0);
        // Out-of-range counts fall back to the free-memory default below.
        int64_t bytes = (mib > 0 && mib <= (INT64_MAX >> 20)) ? (mib << 20) : 0;
        _mem_limit.store(bytes);
        LOG_INFO("tovfs2 mem cache size limit: {}", bytes);
    }
    // A limit below 1 is replaced by one derived from get_free_memory(), multiplied before it is
    // divided. Such a limit comes from no row, a refused memory_limit, or a legacy count that fell
    // back to 0.
    if (_mem_limit.load() < 1) {
        _mem_limit.store(static_cast<int64_t>(get_free_memory()) * 8192 / 10);
    }
    LOG_INFO("tovfs2 mem cache size limit: {}", _mem_limit.load());

    parse_tov_arg(_max_mem_file_size, "tov.fs.max_mem_file_size");
    // Compared as a division so that huge values cannot overflow the product.
    if (_mem_limit.load() / 2 < _max_mem_file_size.load()) {
        die("tov.fs.max_mem_file_size({}) > tov.fs.mem_cache_limit_size({}) / 2",
            _max_mem_file_size.load(), _mem_limit.load());
    }

    parse_tov_arg(_full_cache_threshold, "tov.fs.full_cache_threshold");
    // A threshold above full_cache_cap() is lowered to it, not refused.
    if (_full_cache_threshold.load() > full_cache_cap())
        _full_cache_threshold.store(full_cache_cap());
    LOG_INFO("tovfs2 full cache threshold: {}", _full_cache_threshold.load());

    parse_tov_arg(_fuse_max_background, "tov.fs.max_background");
}

void Config::parse_read_rows() {
    parse_tov_arg(_seq_read_gap, "tov.fs.seq_read_gap");
    // The seq_read_count row wins. min_seq_read_count is read only when it is absent, and either
    // value is then capped at 10000.
    if (row_set("tov.fs.seq_read_count")) {
        parse_tov_arg(_seq_read_count, "tov.fs.seq_read_count");
    } else {
        parse_tov_arg(_seq_read_count, "tov.fs.min_seq_read_count");
    }
    if (_seq_read_count.load() > kSeqReadCountCap) _seq_read_count.store(kSeqReadCountCap);

    if (row_set("tov.fs.preload_strategy")) {
        const std::string& value = row_value("tov.fs.preload_strategy");
        if (!set_preload_strategy(value)) die("invalid mem cache model strategy: {}", value);
    }

    parse_tov_arg(_block_size, "tov.fs.block_size");  // raised to its minimum, 1 MiB

    if (row_set("tov.fs.point_preload_blocks")) {
        const std::string& value = row_value("tov.fs.point_preload_blocks");
        int forward = 0;
        int backward = 0;
        // Both counts come back through the out parameters and are stored only when parsing
        // succeeds.
        if (!parse_point_preload_blocks(value, forward, backward)) {
            die("invalid point_preload_blocks: {}", value);
        }
        _point_preload_blocks_forward.store(forward);
        _point_preload_blocks_backward.store(backward);
        LOG_INFO("point_preload_blocks: forward={} backward={}", forward, backward);
    }
    parse_tov_arg(_preload_blocks, "tov.fs.preload_blocks");
    parse_tov_arg(_preload_init_blocks, "tov.fs.preload_init_blocks");
    parse_tov_arg(_preload_queue_depth, "tov.fs.preload_queue_depth");

    if (row_set("tov.fs.preload_inc_rate")) {
        const CheckedValue rate = start_value("tov.fs.preload_inc_rate");
        if (!rate.ok()) die("invalid preload inc rate: {}", row_value("tov.fs.preload_inc_rate"));
        // The value is stored from the decimal field rather than from number.
        _preload_inc_rate = rate.decimal;
    }
}

void Config::parse_write_rows() {
    parse_tov_arg(_seq_write_size, "tov.fs.seq_write_size");
    parse_tov_arg(_seq_write_count, "tov.fs.seq_write_count");

    if (row_set("tov.fs.append_mode")) {
        const std::string& value = row_value("tov.fs.append_mode");
        if (!set_append_mode(value)) die("invalid append mode: {}", value);
    }
    // Relies on parse_identity_rows having set _read_only and on set_append_mode having just run.
    if (_read_only && _append_mode.load() == AppendMode::FORCE) {
        die("read-only mount is incompatible with force append mode");
    }

    parse_tov_arg(_append_buffer_size, "tov.fs.append_buffer_size");
    // A positive size below 1 MiB is raised, so 4096 becomes 1048576. Zero and negative values are
    // left as they are.
    if (_append_buffer_size > 0) _append_buffer_size = std::max(_append_buffer_size, kMiB);
    parse_tov_arg(_append_flush_interval_ms, "tov.fs.append_flush_interval");
    if (row_set("tov.fs.append_auto_convert")) {
        _append_auto_convert.store(start_value("tov.fs.append_auto_convert").number != 0);
    }

    parse_tov_arg(_write_ahead_window, "tov.fs.write_ahead_window");
    // The floor of 2 also keeps the divisor nonzero. Example: a 1 GiB limit with window 8 allows
    // parts up to 128 MiB.
    int64_t window = std::max(_write_ahead_window.load(), 2);
    // Compared as a division so that a large window cannot overflow the product.
    if (_multipart_size > _mem_limit.load() / window) {
        die("tov.sdk.multipart_size({}) * write_ahead_window({}) > tov.fs.memory_limit({}), lower "
            "the part size / window or raise the memory limit",
            _multipart_size, window, _mem_limit.load());
    }
    parse_tov_arg(_write_flush_interval_ms, "tov.fs.write_flush_interval");
}

void Config::parse_rename_rows() {
    parse_tov_arg(_rename_qps_limit, "tov.fs.rename_qps_limit");
    parse_tov_arg(_rename_max_in_flight, "tov.fs.rename_max_in_flight");
    parse_tov_arg(_rename_batch_size, "tov.fs.rename_batch_size");
    parse_tov_arg(_rename_retry_sleep_ms, "tov.fs.rename_retry_sleep_ms");
    if (row_set("tov.fs.enable_fast_rename")) {
        const std::string& value = row_value("tov.fs.enable_fast_rename");
        const CheckedValue on = start_value("tov.fs.enable_fast_rename");
        // A bare flag turns it on.
        if (!on.ok() && !value.empty()) die("invalid enable_fast_rename: {}, expect on|off", value);
        // An empty value counts as on; otherwise the checked number decides. The result goes
        // through try_modify_config rather than a direct store.
        try_modify_config("enable_fast_rename", value.empty() || on.number != 0,
                          _enable_fast_rename);
    }
    // Applied after parsing, so a row giving 0 or a negative also gets the default: 160 in flight
    // and 30000 per batch.
    if (_rename_max_in_flight.load() < 1) _rename_max_in_flight.store(kRenameMaxInFlightDefault);
    if (_rename_batch_size.load() < 1) _rename_batch_size.store(kRenameBatchSizeDefault);
}

void Config::parse_strategy_row() {
    if (!row_set("tov.fs.rw_strategy")) return;
    const CheckedValue word = start_value("tov.fs.rw_strategy");
    if (!word.ok()) die("invalid mem cache model strategy: {}", row_value("tov.fs.rw_strategy"));
    // In the order of the row's words: MEM_RANDOM, MEM_SEQUENCE, PRELOAD_WRITE. Stored but read
    // nowhere: the option has no effect.
    constexpr RwStrategy kStrategies[] = {RANDOM_RW, MEM_SEQUENCE_RW, PRELOAD_BEFORE_W};
    // word.number is the word's index in the row's list and is nonnegative once ok() holds. It
    // picks the same position in this array.
    _rw_strategy = kStrategies[word.number];
}

// The order matters: identity comes before write for _read_only, client before write for
// _multipart_size, and memory before write for _mem_limit.
void Config::parse_tov_args() {
    parse_log_rows();
    parse_identity_rows();
    parse_cache_rows();
    parse_disk_cache_rows();
    parse_client_rows();
    parse_memory_rows();
    parse_read_rows();
    parse_write_rows();
    parse_rename_rows();
    parse_strategy_row();
}

}  // namespace zarvo::tov::tovfs2
