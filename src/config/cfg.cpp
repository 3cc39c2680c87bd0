/*
 * Defines the process-wide `cfg` and the Config methods that fill and read it. The FUSE option
 * callbacks take_positional and take_option record the bucket, the mount point and each -o value
 * into the option table. take_option only recognises rows once that table exists. The
 * parse_tov_arg overloads then check set rows through start_value and store them, ending the
 * process on a refused value. The string setters and getters serve hot reload: atomics are swapped
 * and their change logged, and the credentials are read under `_mutex`.
 */
#include "config/cfg.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cfg_options.h"
#include "git_revision.h"
#include "kucsdk/util/string_util.h"

namespace zarvo::tov::tovfs2 {

using sdk::StringUtil;

Config cfg;

namespace {

// Returned by reference for keys absent from the table, so it needs static lifetime.
const std::string kEmpty;

}  // namespace

Config::Config() = default;

// Stops and joins the reload thread before the members it uses are destroyed.
Config::~Config() { stop_reload_thread(); }

bool Config::row_set(const std::string& key) const {
    auto it = _tov_args.find(key);
    return it != _tov_args.end() && it->second.is_set;
}

const std::string& Config::row_value(const std::string& key) const {
    auto it = _tov_args.find(key);
    return it == _tov_args.end() ? kEmpty : it->second.value;
}

CheckedValue Config::start_value(const std::string& key) const {
    const OptionRow* row = find_option(key);
    const std::string& value = row_value(key);
    // die never returns, so every refusal path ends the process and needs no return value.
    if (row == nullptr) die("invalid {}: {}", key, value);
    CheckedValue c = check_value(row->start, value);
    // Rows marked raise_to_min turn a value below the minimum into the minimum instead of refusing
    // it.
    if (c.status == CheckStatus::kBelowMin && row->raise_to_min) {
        c.status = CheckStatus::kOk;
        c.number = row->start.min;
    }
    // A kOwn row gets a refused value back so that its caller can word the error itself.
    if (c.ok() || row->start_message == StartMessage::kOwn) return c;
    if (row->start_message == StartMessage::kNumberString) {
        die("{}: invalid number string {}", key, value);
    }
    if (c.status == CheckStatus::kBelowMin) {
        die("invalid {} is {} smaller than {}", key, value, row->start.min);
    }
    die("invalid {}: {}", key, value);
}

void Config::parse_tov_arg(std::atomic<int64_t>& dst, const std::string& key) {
    // An unset row leaves `dst` at its default.
    if (row_set(key)) dst.store(start_value(key).number);
}

void Config::parse_tov_arg(int64_t& dst, const std::string& key) {
    if (row_set(key)) dst = start_value(key).number;
}

// The rules of int rows lie within the range of an int.
void Config::parse_tov_arg(int& dst, const std::string& key) {
    if (row_set(key)) dst = static_cast<int>(start_value(key).number);
}

void Config::parse_tov_arg(std::atomic<int>& dst, const std::string& key) {
    if (row_set(key)) dst.store(static_cast<int>(start_value(key).number));
}

int64_t Config::full_cache_cap() const {
    // With the default limit of 1 GiB: 1073741824 × 0.9 = 966367641.6, truncated to 966367641.
    return static_cast<int64_t>(static_cast<double>(_mem_limit.load()) * 0.9);
}

bool Config::set_preload_strategy(const std::string& text) {
    std::string word = StringUtil::upper(text);
    PreloadStrategy s;
    // Matching is case-insensitive, and an empty value selects FULL. An unknown word returns false
    // and leaves the field unchanged.
    if (word == "FULL" || word.empty()) {
        s = PreloadStrategy::FULL;
    } else if (word == "INC") {
        s = PreloadStrategy::INC;
    } else if (word == "OFF") {
        s = PreloadStrategy::OFF;
    } else {
        return false;
    }
    // Logs only when the value actually changes, so repeated hot-load passes stay quiet.
    if (_preload_strategy.load() != s) {
        _preload_strategy.store(s);
        LOG_INFO("preload strategy changed to {}", word);
    }
    return true;
}

bool Config::set_append_mode(const std::string& text) {
    std::string word = StringUtil::upper(text);
    AppendMode m;
    // An empty value selects AUTO, although the field itself starts as OFF.
    if (word == "AUTO" || word.empty()) {
        m = AppendMode::AUTO;
    } else if (word == "FORCE") {
        m = AppendMode::FORCE;
    } else if (word == "OFF") {
        m = AppendMode::OFF;
    } else {
        return false;
    }
    if (_append_mode.load() != m) {
        _append_mode.store(m);
        LOG_INFO("append mode changed to {}", word);
    }
    return true;
}

bool Config::set_lookup_probe(const std::string& text) {
    const std::string word = StringUtil::upper(text);
    if (word != "SEQUENTIAL" && word != "PARALLEL") return false;
    try_modify_config("lookup_probe", word == "PARALLEL", _lookup_probe_parallel);
    return true;
}

bool Config::parse_point_preload_blocks(const std::string& text, int& forward, int& backward) {
    // `forward` and `backward` are written only when the kBlocks rule accepts the text.
    const CheckedValue c = check_value(kind_rule(OptionKind::kBlocks), text);
    if (!c.ok()) return false;
    forward = static_cast<int>(c.number);
    backward = static_cast<int>(c.second);
    return true;
}

void Config::assert_local_dir(const char* name, const std::string& localdir,
                              const std::string& mountpoint) {
    struct stat st;
    if (stat(localdir.c_str(), &st) != 0) {
        die("unable to access local directory of {}:{}, error:{}", name, localdir, strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) die("local directory of {}:{} is not a directory", name, localdir);
    // The path is resolved before the comparison, so a symlink into the mount point is caught too.
    char* resolved = realpath(localdir.c_str(), nullptr);
    if (resolved == nullptr) {
        die("unable get absolute path of local directory {}:{}, error:{}", name, localdir,
            strerror(errno));
    }
    std::string abs(resolved);
    std::free(resolved);
    // The trailing slash keeps a sibling such as "/mnt/data2" from counting as inside "/mnt/data".
    // An empty mount point skips the check.
    std::string inside = mountpoint + "/";
    // The mount point itself counts as inside too: nothing local may live there.
    if (!mountpoint.empty() && (abs.starts_with(inside) || abs == mountpoint)) {
        die("local directory of {}:{} can't inside mountpoint:{}", name, localdir, inside);
    }
}

void Config::print_help() {
    std::printf("Usage: %s bucket mountpoint [OPTIONS]\n", _program_name.c_str());
    std::printf("OPTIONS can be fuse options, or tov options below:\n");
    std::printf("TOV options:\n");
    // Rows print in the map's key order, and legacy rows marked hidden are left out.
    for (const auto& [key, item] : _tov_args) {
        if (item.hidden) continue;
        std::string line = "    ";
        if (!item.short_name.empty()) line += "-o " + item.short_name + ", ";
        line += "-o " + key;
        if (!item.value_prompt.empty()) line += "=<" + item.value_prompt + ">";
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        if (!item.description.empty()) std::printf("    \t%s\n", item.description.c_str());
    }
    std::printf("FUSE options:\n");
    std::fflush(stdout);
}

void Config::print_version() {
    std::printf("tovfs2 %s\n", kTovfsVersion);
    std::printf("commit id: %s\n", TOVFS_GIT_REVISION);
    std::printf("build time: %s %s\n", __DATE__, __TIME__);
    std::fflush(stdout);
}

int Config::reload_interval() {
    MutexLock lock(_mutex);
    return _reload_interval_s;
}

std::string Config::ak() {
    MutexLock lock(_mutex);
    return _ak;
}

std::string Config::sk() {
    MutexLock lock(_mutex);
    return _sk;
}

std::string Config::sts_token() {
    MutexLock lock(_mutex);
    return _sts_token;
}

void Config::credentials(std::string* ak, std::string* sk, std::string* sts_token) {
    // One lock for all three, so a reader never pairs keys from two different loads.
    MutexLock lock(_mutex);
    *ak = _ak;
    *sk = _sk;
    *sts_token = _sts_token;
}

void Config::set_reload_on(bool on) {
    MutexLock lock(_mutex);
    _reload_on.store(on);
}

int64_t Config::max_seq_read_gap() const {
    int64_t gap = _seq_read_gap.load();
    // Zero or a negative value falls back to three blocks: with the default 4 MiB block size that
    // is 12 MiB.
    return gap > 0 ? gap : 3 * _block_size;
}

int Config::take_positional(const char* arg) {
    // Counts every positional argument. A third or later one is kept for FUSE without being
    // recorded.
    int index = _positional_args++;
    if (index == 0) {
        std::string bucket(arg);
        // "b/dir" gives bucket "b" and prefix "dir/". "b/" gives bucket "b" and an empty prefix.
        auto slash = bucket.find('/');
        if (slash == std::string::npos) {
            _bucket = bucket;
        } else {
            _bucket = bucket.substr(0, slash);
            _bucket_prefix = bucket.substr(slash + 1);
            if (!_bucket_prefix.empty() && _bucket_prefix.back() != '/') _bucket_prefix += '/';
        }
        // The bucket is consumed here and not handed to FUSE.
        return 0;
    }
    if (index == 1) {
        // The mount point must already exist, because realpath fails otherwise. It is also kept,
        // so FUSE mounts on it.
        char* resolved = realpath(arg, nullptr);
        if (resolved == nullptr) {
            die("Unable get absolute path of mountpoint: {}, err: {}", arg, strerror(errno));
        }
        _mountpoint = resolved;
        std::free(resolved);
    }
    return 1;
}

int Config::take_option(const char* arg) {
    std::string text(arg);
    auto eq = text.find('=');
    std::string name = StringUtil::trim(text.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : StringUtil::trim(text.substr(eq + 1));

    auto alias = _old_tov_args.find(name);
    // Legacy names are mapped to their current row before the lookup.
    if (alias != _old_tov_args.end()) name = alias->second;

    auto row = _tov_args.find(name);
    if (row != _tov_args.end()) {
        row->second.is_set = true;
        // A repeated option overwrites the earlier value, so the last one wins.
        row->second.value = value;
        return 0;
    }
    auto fuse_arg = _fuse_args.find(name);
    if (fuse_arg != _fuse_args.end()) {
        // allow_other also turns on default_permissions, so that the kernel enforces the stored
        // modes for other users.
        if (fuse_arg->second == FUSE_O_ALLOW_OTHER) _allow_other = _default_permissions = true;
        if (fuse_arg->second == FUSE_O_DEFAULT_PERMISSIONS) _default_permissions = true;
        return 1;
    }
    if (name == "mount_umask") {
        // Base 0 reads "022" as octal and "0x12" as hex. Only the permission bits are kept, and
        // unparsable text yields 0.
        _mount_umask = static_cast<mode_t>(std::strtol(value.c_str(), nullptr, 0) & 0777);
        return 0;
    }
    // Anything unrecognised is passed on to FUSE.
    return 1;
}

}  // namespace zarvo::tov::tovfs2
