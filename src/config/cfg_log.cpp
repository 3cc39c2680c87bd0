// The configuration's side of logging: levels, file names of the two logs,
// rotation size, and the housekeeping that keeps the archives of both logs
// below 80 % of the quota (run by the maintenance thread).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "config/cfg.h"
#include "kucsdk/util/log_util.h"
#include "kucsdk/util/string_util.h"

namespace zarvo::tov::tovfs2 {

using sdk::LogUtil;
using sdk::StringUtil;

namespace {

// The client library level last applied; the library starts at its DEBUG.
std::atomic<int> g_sdk_log_level_applied{sdk::SDK_LOG_DEBUG};

}  // namespace

// Lowercases first, so "WARN" and "Warn" both match "warn"; any other word returns false and
// leaves g_log_level as it was, which hot_set_config passes on as a refused line.
bool Config::set_log_level(std::string word) {
    word = StringUtil::lower(word);
    int level;
    if (word == "fatal") {
        level = LOG_LEVEL_FATAL;
    } else if (word == "error") {
        level = LOG_LEVEL_ERROR;
    } else if (word == "warn") {
        level = LOG_LEVEL_WARN;
    } else if (word == "info") {
        level = LOG_LEVEL_INFO;
    } else if (word == "debug") {
        level = LOG_LEVEL_DEBUG;
    } else if (word == "trace") {
        level = LOG_LEVEL_TRACE;
    } else {
        return false;
    }
    int old = g_log_level.load();
    // Setting the level already in force returns true without the INFO line, so nothing is logged
    // when the level does not change.
    if (old == level) return true;
    LOG_INFO("modify log level: {} -> {}", tovfs_log_level_str(old), tovfs_log_level_str(level));
    g_log_level.store(level);
    return true;
}

bool Config::set_sdk_log_level(const std::string& word) {
    // A negative result from the library parser means an unknown word. The exchange below records
    // the new level and also tells whether it differs, so the library is called only on a real
    // change.
    int level = LogUtil::string_to_level(word);
    if (level < 0) return false;
    if (g_sdk_log_level_applied.exchange(level) == level) return true;
    sdk::sdk_set_log_level(static_cast<sdk::LogLevel>(level));
    LOG_INFO("sdk log level set to {}", LogUtil::level_to_string(level));
    return true;
}

void Config::set_log_file(const std::string& path) {
    // The directory is checked before the log is opened, and _log_path is recorded only after
    // tovfs_log_open, for assert_distinct_log_file and clean_log_file to use.
    assert_local_dir("log", dir_of_path(path), _mountpoint);
    tovfs_log_open(path);
    _log_path = path;
}

void Config::set_sdk_log_file(const std::string& path) {
    assert_local_dir("sdk log", dir_of_path(path), _mountpoint);
    // Compared with _log_path, so this must run after set_log_file for the check to see the fs
    // log; with no fs log set, the check passes.
    assert_distinct_log_file(path, _log_path);
    _sdk_log_path = path;
    sdk::sdk_set_log_filename(path);
}

void Config::set_log_rotate_size(int64_t bytes) {
    _log_rotate_size.store(bytes);
    tovfs_log_set_rotate_size(bytes);
    sdk::sdk_set_log_rotate_size(bytes);
}

// Inserts _sdk before the extension: /var/log/tovfs.log gives /var/log/tovfs_sdk.log, and tovfs
// gives tovfs_sdk. An empty path, or one ending in a slash (its stem is empty), gives an empty
// string.
std::string Config::derive_sdk_log_path(const std::string& log_file) {
    if (log_file.empty()) return "";
    std::filesystem::path p(log_file);
    std::string stem = p.stem().string();
    if (stem.empty()) return "";
    p.replace_filename(stem + "_sdk" + p.extension().string());
    return p.string();
}

void Config::assert_distinct_log_file(const std::string& sdk_log, const std::string& fs_log) {
    if (sdk_log.empty() || fs_log.empty()) return;
    bool same = sdk_log == fs_log;
    if (!same) {
        std::error_code ec1;
        std::error_code ec2;
        // weakly_canonical resolves the parts that exist, so ./a.log and a symlink to the fs log
        // count as the same file; if either call fails, paths that differ as text pass.
        auto a = std::filesystem::weakly_canonical(sdk_log, ec1);
        auto b = std::filesystem::weakly_canonical(fs_log, ec2);
        same = !ec1 && !ec2 && a == b;
    }
    if (same) die("sdk log file:{} must differ from fs log file:{}", sdk_log, fs_log);
}

void Config::clean_log_file() {
    if (_log_path.empty() && _sdk_log_path.empty()) return;
    // With a quota of 1073741824 bytes (1 GiB), the limit is 858993459 bytes; the cast drops the
    // .2.
    const auto limit = static_cast<int64_t>(static_cast<double>(_log_quota_size.load()) * 0.8);
    int64_t used = 0;
    std::vector<LogArchive> archives;
    collect_log_archives(_log_path, &archives, &used);
    // When both logs share one path, its archives are collected once, so they are not counted
    // twice.
    if (_sdk_log_path != _log_path) collect_log_archives(_sdk_log_path, &archives, &used);
    LOG_TRACE("log files size: {} max size after clean: {}", used, limit);

    // Sorted by the first tuple field, oldest first, so the loop deletes from the oldest until the
    // total falls under the limit.
    std::sort(archives.begin(), archives.end(), [](const LogArchive& a, const LogArchive& b) {
        return std::get<0>(a) < std::get<0>(b);
    });
    for (const auto& [time, size, path] : archives) {
        if (used < limit) break;
        std::error_code ec;
        if (std::filesystem::remove(path, ec)) {
            used -= size;
            LOG_INFO("remove log file: {} size: {} time: {}", path, size, time);
        } else if (!ec) {
            used -= size;  // already gone
        } else {
            LOG_WARN("remove log file: {} failed err={}", path, ec.message());
        }
    }
}

}  // namespace zarvo::tov::tovfs2
