// The daemon's configuration record `cfg` and its option table. The main
// thread fills it from the command line before the FUSE session exists; after
// that request, task and maintenance threads read it: the atomic fields
// without a lock (hot reload may change them), the credentials under `_mutex`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "common/err.h"
#include "common/log.h"
#include "common/util.h"
#include "config/option_check.h"

namespace zarvo::tov::tovfs2 {

// One row of the option table.
struct TovfsConfItem {
    std::string short_name;    // alternative -o name, empty when there is none
    bool is_set = false;       // the option appeared on the command line
    bool hidden = false;       // legacy name, not shown by the help text
    std::string value;         // text after "=", trimmed; empty for a bare flag
    std::string value_prompt;  // hint printed after "=<" in the help text
    std::string description;   // help text line

    TovfsConfItem() = default;
    TovfsConfItem(std::string short_name_, std::string value_prompt_, std::string description_)
        : short_name(std::move(short_name_)),
          value_prompt(std::move(value_prompt_)),
          description(std::move(description_)) {}
    TovfsConfItem Hidden() const {
        TovfsConfItem item = *this;
        item.hidden = true;
        return item;
    }
};

// Options that are noted and also passed on to the FUSE library.
enum FuseArgsKey : int {
    FUSE_O_ALLOW_OTHER = 0,
    FUSE_O_DEFAULT_PERMISSIONS = 1,
};

enum RwStrategy : int {
    DEFAUL = 0,
    MEM_SEQUENCE_RW = 1,
    RANDOM_RW = 2,
    PRELOAD_BEFORE_W = 3,
};

enum class PreloadStrategy : int { OFF = 0, FULL = 1, INC = 2 };

enum class AppendMode : int { OFF = 0, AUTO = 1, FORCE = 2 };

// Default of tov.fs.cache_size.
inline constexpr int64_t kDefaultCacheSize = 10LL << 30;

// The daemon's release, shown by -v and sent in the User-Agent.
inline constexpr const char* kTovfsVersion = "2.0.21.7";

// Stores `value` into `field` and logs the change at WARN; false when unchanged.
template <typename T>
bool try_modify_config(const std::string& item, const T& value, std::atomic<T>& field) {
    T old = field.load();
    if (old == value) return false;
    if constexpr (std::is_same_v<T, bool>) {
        LOG_WARN("modify {} ({} -> {})", item, old ? 1 : 0, value ? 1 : 0);
    } else {
        LOG_WARN("modify {} ({} -> {})", item, old, value);
    }
    field.store(value);
    return true;
}

class Config {
  public:
    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Builds the option table and its alias map.
    void init_tov_args();
    // Validates every option and applies it; ends the process on a bad value.
    void parse_tov_args();
    // The tovfs2 parts of -h and -v; the FUSE front end adds the library's own
    // and exits.
    void print_help();
    void print_version();

    // Command-line arguments as the FUSE option parser hands them over. Each
    // returns 0 to drop the argument, 1 to keep it for the FUSE library.
    // The first positional argument is the bucket, the second the mount point.
    int take_positional(const char* arg);
    // One -o item: a row of the option table, an alias, mount_umask, or a
    // FUSE option that is kept.
    int take_option(const char* arg);

    // Start-up parsers of the rows whose rule (cfg_options.h) says it all: when the row is
    // set, its value is checked and stored; a refused value ends the start with the row's
    // message.
    void parse_tov_arg(std::atomic<int64_t>& dst, const std::string& key);
    void parse_tov_arg(int64_t& dst, const std::string& key);
    void parse_tov_arg(int& dst, const std::string& key);
    void parse_tov_arg(std::atomic<int>& dst, const std::string& key);

    bool set_preload_strategy(const std::string& text);
    bool set_append_mode(const std::string& text);
    // sequential or parallel, any case; false for another word. A change is logged like every
    // hot-loaded one ("modify lookup_probe (0 -> 1)").
    bool set_lookup_probe(const std::string& text);
    static bool parse_point_preload_blocks(const std::string& text, int& forward, int& backward);

    // Logging configuration and housekeeping.
    bool set_log_level(std::string word);
    bool set_sdk_log_level(const std::string& word);
    void set_log_file(const std::string& path);
    void set_sdk_log_file(const std::string& path);
    void set_log_rotate_size(int64_t bytes);
    static std::string derive_sdk_log_path(const std::string& log_file);
    static void assert_distinct_log_file(const std::string& sdk_log, const std::string& fs_log);
    void clean_log_file();

    static void assert_local_dir(const char* name, const std::string& localdir,
                                 const std::string& mountpoint);

    // Hot loading (maintenance thread only): re-reads the hot-loading file when its
    // modification time (to the nanosecond), size or inode changed since the last pass and
    // applies its pairs. Sets `reload_client` when a value that needs a new store client
    // changed. True when the file was read.
    bool hot_loading_config(bool& reload_client);
    // Applies one pair of the hot-loading file; false for an unknown key or a refused value.
    bool hot_set_config(const std::string& key, const std::string& value, bool& reload_client);

    // Credentials. load_credentials reads the credentials file; a file without both keys is
    // refused like an unreadable one, and either way the current keys stay. A successful load
    // with a positive interval starts the reload thread "cfg" (unless held back, see below).
    Err load_credentials(bool& is_changed);
    // Stores the keys and the interval (60 for 0 or less) under `_mutex`; false, changing
    // nothing, when the three strings are the ones already stored.
    bool set_reload_config(const std::string& ak, const std::string& sk,
                           const std::string& sts_token, int reload_interval);
    // The reload thread's body: waits an interval, re-reads the file, rebuilds the store
    // client through the hook when the keys changed.
    void start_reload();
    // Waits up to `seconds` or until stopped; false once the thread should end.
    bool wait_next_reload(int seconds);
    void stop_reload_thread();
    bool reload_thread_running();
    // The store client rebuild the reload thread asks for (the store adapter lives above
    // this layer). Returns 0 or a negative errno.
    void set_recreate_client_hook(std::function<int()> hook);
    // While held, a load that wants the reload thread only notes it: bring-up runs before
    // the daemon forks into the background, and a fork keeps only the calling thread.
    // Releasing starts the thread if a load asked for it.
    void hold_reload_thread(bool hold);

    // Accessors; the credential ones read under `_mutex`.
    int reload_interval();
    std::string ak();
    std::string sk();
    std::string sts_token();
    // The access key, secret key and token in one reading.
    void credentials(std::string* ak, std::string* sk, std::string* sts_token);
    int client_retries() const { return _client_retries.load(); }
    void set_reload_on(bool on);
    int64_t max_seq_read_gap() const;
    const std::string& log_path() const { return _log_path; }
    const std::string& sdk_log_path() const { return _sdk_log_path; }

    // Fields below: written on the main thread at start-up; afterwards only the
    // atomics change (hot reload), the credentials under `_mutex`, and the mount
    // identity and bucket type at bring-up before any request is served.
    std::string _program_name = "tovfs2";
    std::string _endpoint;
    std::string _metrics_address;  // tov.fs.metrics as given; empty: no metrics endpoint
    std::string _bucket;
    std::string _bucket_prefix;
    int _bucket_type = -1;
    std::string _storage_class;
    std::string _credentials_path;
    int64_t _multipart_size = 16LL << 20;
    int64_t _multipart_threshold = 100LL << 20;
    std::atomic<int> _client_timeout{120};
    int64_t _client_timeout_ms_1st = 5000;
    int64_t _connect_timeout = 3000;
    int _fuse_max_background = 64;
    time_t _mount_time = 0;
    uid_t _mount_uid = 0;
    gid_t _mount_gid = 0;
    mode_t _mount_mode = 0;
    mode_t _mount_umask = 0022;
    std::string _mountpoint;
    bool _allow_other = false;
    // The kernel checks modes and owners (default_permissions): given, or implied by
    // allow_other, so that other users cannot reach what the stored modes deny them.
    bool _default_permissions = false;
    uid_t _tovfs_uid = 0;
    gid_t _tovfs_gid = 0;
    mode_t _tovfs_mask = 0;
    bool _is_tovfs_uid = false;
    bool _is_tovfs_gid = false;
    bool _is_tovfs_umask = false;
    bool _create_prefix = false;
    bool _region_auto = false;
    bool _is_direct_io = false;
    bool _read_only = false;
    std::atomic<int64_t> _mem_limit{1LL << 30};
    std::atomic<int> _mem_shrink_interval{0};
    std::atomic<int> _meta_expires{1};
    // Names the inode cache keeps after the kernel forgot them (tov.fs.meta.forgotten_max).
    std::atomic<int64_t> _meta_forgotten_max{1000000};
    std::atomic<int> _dir_expires{0};
    // Flat buckets: a lookup sends the LIST probe together with its two HEADs instead of after
    // them (tov.fs.lookup_probe=parallel), so a missing name costs one round trip, not two.
    std::atomic<bool> _lookup_probe_parallel{false};
    std::atomic<int> _data_expires{2};
    // Local disk cache of object data (tov.fs.cache_dir): an absolute directory, empty when off.
    // Its size (tov.fs.cache_size) is capped by the free space of its filesystem when the cache
    // is opened.
    std::string _cache_dir;
    int64_t _cache_size = kDefaultCacheSize;
    std::atomic<int> _idle_cache_expires{1500};
    int _multi_thread = 20;
    int64_t _worker_buffer_size = 1LL << 20;
    RwStrategy _rw_strategy = DEFAUL;
    std::atomic<int64_t> _max_mem_file_size{16LL << 20};
    std::atomic<int64_t> _full_cache_threshold{0};
    std::atomic<PreloadStrategy> _preload_strategy{PreloadStrategy::FULL};
    int64_t _block_size = 4LL << 20;
    std::atomic<int> _seq_read_count{2};
    std::atomic<int> _point_preload_blocks_forward{0};
    std::atomic<int> _point_preload_blocks_backward{0};
    std::atomic<int> _preload_blocks{64};
    std::atomic<int> _preload_init_blocks{16};
    std::atomic<int> _preload_queue_depth{0};
    double _preload_inc_rate = 1.0;
    std::atomic<int64_t> _seq_write_size{0};
    std::atomic<int> _seq_write_count{1000};
    std::string _hot_loading_conf = "/etc/tovfs2/hot_loading.conf";
    std::atomic<bool> _enable_fast_rename{true};
    std::atomic<int> _rename_qps_limit{4000};
    std::atomic<int> _rename_max_in_flight{160};
    std::atomic<int> _rename_batch_size{30000};
    std::atomic<int> _rename_retry_sleep_ms{30000};
    std::atomic<AppendMode> _append_mode{AppendMode::OFF};
    int64_t _append_buffer_size = 16LL << 20;
    std::atomic<int> _append_flush_interval_ms{100};
    std::atomic<bool> _append_auto_convert{false};
    std::atomic<int> _write_ahead_window{0};
    std::atomic<int> _write_flush_interval_ms{500};
    std::atomic<bool> _reload_on{false};
    int _reload_interval_s = 60;  // guarded by _mutex
    std::string _ak;              // guarded by _mutex
    std::string _sk;              // guarded by _mutex
    std::string _sts_token;       // guarded by _mutex
    std::atomic<int> _client_retries{4};
    Mutex _mutex;
    CondVar _reload_cond;                         // waits on _mutex
    std::unique_ptr<std::thread> _reload_thread;  // guarded by _mutex; joined outside it
    std::string _log_path;
    std::string _sdk_log_path;
    std::atomic<int64_t> _log_quota_size{1LL << 30};
    std::atomic<int64_t> _log_rotate_size{kDefaultLogRotateSize};  // of both logs
    std::atomic<int64_t> _seq_read_gap{0};
    std::map<std::string, int> _fuse_args;
    std::map<std::string, TovfsConfItem> _tov_args;
    std::map<std::string, std::string> _old_tov_args;
    // The hot-loading file as last seen (maintenance thread only). The modification time is
    // kept to the nanosecond: whole seconds would miss a second edit within the same second.
    int64_t _hot_loading_conf_mtime = 0;  // nanoseconds since the epoch
    int64_t _hot_loading_conf_size = -1;
    uint64_t _hot_loading_conf_ino = 0;

    // Positional arguments seen by fuse_opt_handler (main thread only).
    int _positional_args = 0;

  private:
    // Starts the reload thread unless it runs, is held back or was stopped for good.
    void start_reload_thread_locked();  // caller holds _mutex

    bool _reload_held = false;              // guarded by _mutex
    bool _reload_wanted = false;            // guarded by _mutex: a load asked for the thread
    bool _reload_stopped = false;           // guarded by _mutex: stop_reload_thread ran
    std::function<int()> _recreate_client;  // guarded by _mutex

    bool row_set(const std::string& key) const;
    // The checked value of a set row. A refusal ends the start with the row's message, except
    // for rows that report in their own words (StartMessage::kOwn), which get it back.
    CheckedValue start_value(const std::string& key) const;
    // The full-cache threshold's ceiling: 90 % of the memory limit in force.
    int64_t full_cache_cap() const;
    const std::string& row_value(const std::string& key) const;
    void parse_log_rows();
    void parse_identity_rows();
    void parse_cache_rows();
    void parse_disk_cache_rows();
    void parse_client_rows();
    void parse_memory_rows();
    void parse_read_rows();
    void parse_write_rows();
    void parse_rename_rows();
    void parse_strategy_row();
};

// The process-wide configuration record.
extern Config cfg;

}  // namespace zarvo::tov::tovfs2
