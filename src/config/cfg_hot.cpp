// Hot loading: the maintenance thread re-reads the hot-loading file when it changed and applies
// its 28 tuning keys to the atomic fields that request threads read at each use. Every applied
// change is logged as "modify KEY (OLD -> NEW)"; a refused value leaves the field as it was. A
// change of the request timeout, the retries or the rename rate asks for a new store client.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/cfg.h"
#include "config/conf_file.h"
#include "kucsdk/util/string_util.h"

namespace zarvo::tov::tovfs2 {

using sdk::StringUtil;

namespace {

constexpr int64_t kMinHotRotateSize = 10LL << 20;  // exclusive
constexpr int64_t kMaxHotRotateSize = 2LL << 30;   // exclusive

// Integer keys: a base-10 integer that uses the whole value, at least `min`.
struct IntKey {
    const char* key;
    std::atomic<int> Config::*field;
    int min;
    bool new_client;  // a change needs a new store client
};

constexpr IntKey kIntKeys[] = {
    {"mem_shrink_interval", &Config::_mem_shrink_interval, 0, false},
    {"meta_expires", &Config::_meta_expires, 0, false},
    {"seq_read_count", &Config::_seq_read_count, kNoMinimum, false},
    {"preload_blocks", &Config::_preload_blocks, 0, false},
    {"preload_init_blocks", &Config::_preload_init_blocks, 0, false},
    {"preload_queue_depth", &Config::_preload_queue_depth, kNoMinimum, false},
    {"seq_write_count", &Config::_seq_write_count, 0, false},
    {"client_retries", &Config::_client_retries, 1, true},
    {"client_timeout", &Config::_client_timeout, 30, true},
    {"rename_qps_limit", &Config::_rename_qps_limit, 0, true},
    {"rename_max_in_flight", &Config::_rename_max_in_flight, 1, false},
    {"rename_batch_size", &Config::_rename_batch_size, 1, false},
    {"rename_retry_sleep_ms", &Config::_rename_retry_sleep_ms, 0, false},
    {"write_ahead_window", &Config::_write_ahead_window, 0, false},
    {"write_flush_interval", &Config::_write_flush_interval_ms, 0, false},
};

// Size keys: byte-unit syntax, at least `min` bytes.
struct SizeKey {
    const char* key;
    std::atomic<int64_t> Config::*field;
    int64_t min;
};

constexpr SizeKey kSizeKeys[] = {
    {"log_quota_size", &Config::_log_quota_size, 1},
    {"memory_limit", &Config::_mem_limit, 1},
    {"seq_read_gap", &Config::_seq_read_gap, 0},
    {"seq_write_size", &Config::_seq_write_size, 0},
};

bool is_true_word(const std::string& w) {
    return w == "TRUE" || w == "1" || w == "YES" || w == "ON";
}
bool is_false_word(const std::string& w) {
    return w == "FALSE" || w == "0" || w == "NO" || w == "OFF";
}

}  // namespace

bool Config::hot_set_config(const std::string& key, const std::string& value, bool& reload_client) {
    for (const auto& k : kIntKeys) {
        if (key != k.key) continue;
        int v = 0;
        if (!parse_int10(value, &v) || v < k.min) return false;
        if (try_modify_config(key, v, this->*k.field) && k.new_client) reload_client = true;
        return true;
    }
    for (const auto& k : kSizeKeys) {
        if (key != k.key) continue;
        int64_t v = 0;
        if (!StringUtil::byteunit2int(value, &v) || v < k.min) return false;
        try_modify_config(key, v, this->*k.field);
        return true;
    }
    if (key == "log_level") return set_log_level(value);
    if (key == "sdk_log_level") return set_sdk_log_level(value);
    if (key == "preload_strategy") return set_preload_strategy(value);
    if (key == "log_rotate_size") {
        int64_t v = 0;
        if (!StringUtil::byteunit2int(value, &v)) return false;
        if (v >= kMaxHotRotateSize) {
            LOG_WARN("log_rotate_size too large: {} bytes, max {}, ignored", v,
                     kMaxHotRotateSize - 1);
            return false;
        }
        if (v <= kMinHotRotateSize) return false;
        // Logged like every other change, so that an operator sees it was taken.
        if (try_modify_config(key, v, _log_rotate_size)) set_log_rotate_size(v);
        return true;
    }
    if (key == "full_cache_threshold") {
        int64_t v = 0;
        if (!StringUtil::byteunit2int(value, &v)) return false;
        const auto cap = static_cast<int64_t>(static_cast<double>(_mem_limit.load()) * 0.9);
        try_modify_config(key, std::min(v, cap), _full_cache_threshold);
        return true;
    }
    if (key == "point_preload_blocks") {
        int forward = 0;
        int backward = 0;
        if (!parse_point_preload_blocks(value, forward, backward)) return false;
        try_modify_config("point_preload_blocks_forward", forward, _point_preload_blocks_forward);
        try_modify_config("point_preload_blocks_backward", backward,
                          _point_preload_blocks_backward);
        return true;
    }
    if (key == "enable_fast_rename") {
        const std::string word = StringUtil::upper(value);
        if (is_true_word(word) || is_false_word(word)) {
            try_modify_config(key, is_true_word(word), _enable_fast_rename);
        } else {
            LOG_WARN("invalid enable_fast_rename value: {}, expect on|off, keep {}", value,
                     _enable_fast_rename.load() ? "on" : "off");
        }
        return true;
    }
    if (key == "lookup_probe") return set_lookup_probe(value);
    if (key == "append_auto_convert") {
        try_modify_config(key, StringUtil::upper(value) == "ON", _append_auto_convert);
        return true;
    }
    return false;
}

bool Config::hot_loading_config(bool& reload_client) {
    if (_hot_loading_conf.empty()) return false;
    struct stat st;
    if (::stat(_hot_loading_conf.c_str(), &st) != 0) return false;
    const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                             static_cast<int64_t>(st.st_mtim.tv_nsec);
    if (mtime_ns == _hot_loading_conf_mtime && st.st_size == _hot_loading_conf_size &&
        st.st_ino == _hot_loading_conf_ino) {
        return false;
    }
    // Remembered first: a file that cannot be read is not retried until it changes again.
    _hot_loading_conf_mtime = mtime_ns;
    _hot_loading_conf_size = st.st_size;
    _hot_loading_conf_ino = st.st_ino;

    std::vector<std::string> lines;
    if (!read_conf_file(_hot_loading_conf, &lines)) {
        LOG_DEBUG("open hot loading {} failed: ({})", _hot_loading_conf, strerror(errno));
        return false;
    }
    for (const auto& line : conf_pairs(lines, false)) {
        if (line.value.empty()) {
            LOG_TRACE("find conf file empty value: {}", line.text);
            continue;
        }
        if (!hot_set_config(line.key, line.value, reload_client)) {
            LOG_TRACE("find conf file invalid key-value line: {}", line.text);
        }
    }
    return true;
}

}  // namespace zarvo::tov::tovfs2
