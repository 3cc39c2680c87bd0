// Hot loading: the maintenance thread re-reads the hot-loading file when it changed and applies
// its 28 tuning keys to the atomic fields that request threads read at each use. Each key's
// rule and field come from the option table (cfg_options.cpp), the same rows start-up checks
// against. Every applied change is logged as "modify KEY (OLD -> NEW)"; a refused value leaves
// the field as it was. A change of the request timeout, the retries or the rename rate asks for
// a new store client.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/cfg.h"
#include "config/cfg_options.h"
#include "config/conf_file.h"

namespace zarvo::tov::tovfs2 {

bool Config::hot_set_config(const std::string& key, const std::string& value, bool& reload_client) {
    const OptionRow* row = find_hot_option(key);
    if (row == nullptr) return false;
    const ValueRule& rule = row->hot_rule();
    const CheckedValue checked = check_value(rule, value);

    if (key == "log_rotate_size" && checked.status == CheckStatus::kAboveMax) {
        LOG_WARN("log_rotate_size too large: {} bytes, max {}, ignored", checked.number, rule.max);
        return false;
    }
    if (key == "enable_fast_rename" && !checked.ok()) {
        // An unknown word keeps the setting; the line still counts as read.
        LOG_WARN("invalid enable_fast_rename value: {}, expect on|off, keep {}", value,
                 _enable_fast_rename.load() ? "on" : "off");
        return true;
    }
    if (!checked.ok()) return false;

    if (row->hot_int != nullptr) {
        const bool changed =
            try_modify_config(key, static_cast<int>(checked.number), this->*row->hot_int);
        if (changed && row->new_client) reload_client = true;
        return true;
    }
    if (row->hot_size != nullptr) {
        try_modify_config(key, checked.number, this->*row->hot_size);
        return true;
    }
    if (key == "log_level") return set_log_level(value);
    if (key == "sdk_log_level") return set_sdk_log_level(value);
    if (key == "preload_strategy") return set_preload_strategy(value);
    if (key == "lookup_probe") return set_lookup_probe(value);
    if (key == "log_rotate_size") {
        // Logged like every other change, so that an operator sees it was taken.
        if (try_modify_config(key, checked.number, _log_rotate_size)) {
            set_log_rotate_size(checked.number);
        }
        return true;
    }
    if (key == "full_cache_threshold") {
        try_modify_config(key, std::min(checked.number, full_cache_cap()), _full_cache_threshold);
        return true;
    }
    if (key == "point_preload_blocks") {
        try_modify_config("point_preload_blocks_forward", static_cast<int>(checked.number),
                          _point_preload_blocks_forward);
        try_modify_config("point_preload_blocks_backward", static_cast<int>(checked.second),
                          _point_preload_blocks_backward);
        return true;
    }
    if (key == "enable_fast_rename") {
        try_modify_config(key, checked.number != 0, _enable_fast_rename);
        return true;
    }
    if (key == "append_auto_convert") {
        try_modify_config(key, checked.number != 0, _append_auto_convert);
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
