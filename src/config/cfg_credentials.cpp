// Credentials: the credentials file read at bucket bring-up when the command line gave no
// keys, and the reload thread "cfg" that re-reads it every reload_interval_s seconds and has
// the store client rebuilt when the keys changed. Requests in flight finish on the client they
// started with, so a rotation that the store accepts during the switch costs no request.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "config/cfg.h"
#include "config/conf_file.h"

namespace zarvo::tov::tovfs2 {

namespace {

constexpr int kDefaultReloadIntervalS = 60;

// The first load and the first reload are logged at INFO, later ones at TRACE.
std::atomic<bool> g_first_credentials_load{true};
std::atomic<bool> g_first_client_reload{true};

}  // namespace

Err Config::load_credentials(bool& is_changed) {
    is_changed = false;
    const std::string path = _credentials_path;
    if (g_first_credentials_load.exchange(false)) {
        LOG_INFO("reload credentials {}", path);
    } else {
        LOG_TRACE("reload credentials {}", path);
    }
    std::string ak;
    std::string sk;
    std::string token;
    int interval = reload_interval();

    std::vector<std::string> lines;
    if (!read_conf_file(path, &lines)) {
        return Err(-EACCES, fmt::format("open credentials {} failed: {}", path, strerror(errno)));
    }
    for (const auto& line : conf_pairs(lines, true)) {
        if (line.key == "kuc_access_key_id") {
            ak = line.value;
        } else if (line.key == "kuc_secret_access_key") {
            sk = line.value;
        } else if (line.key == "kuc_security_token") {
            token = line.value;
        } else if (line.key == "reload_interval_s") {
            // Not a whole number of seconds: the line is ignored and the interval stays.
            if (!parse_int10(line.value, &interval)) {
                LOG_WARN("invalid reload_interval_s in credentials {}: {}, keep {}", path,
                         line.value, interval);
            }
        }
    }
    // Storing empty keys would leave nothing to rebuild a client with: such a file is refused
    // and the keys in use stay.
    if (ak.empty() || sk.empty()) {
        return Err(
            -EINVAL,
            fmt::format("credentials {} lack kuc_access_key_id or kuc_secret_access_key", path));
    }
    is_changed = set_reload_config(ak, sk, token, interval);

    if (interval > 0) {
        MutexLock lock(_mutex);
        _reload_wanted = true;
        start_reload_thread_locked();
    }
    return Err();
}

bool Config::set_reload_config(const std::string& ak, const std::string& sk,
                               const std::string& sts_token, int reload_interval) {
    MutexLock lock(_mutex);
    if (ak == _ak && sk == _sk && sts_token == _sts_token) return false;
    _ak = ak;
    _sk = sk;
    _sts_token = sts_token;
    _reload_interval_s = reload_interval > 0 ? reload_interval : kDefaultReloadIntervalS;
    return true;
}

void Config::start_reload_thread_locked() {
    if (_reload_thread || _reload_held || _reload_stopped || !_reload_wanted) return;
    _reload_on.store(true);
    _reload_thread = std::make_unique<std::thread>([this] {
        pthread_setname_np(pthread_self(), "cfg");
        start_reload();
    });
}

void Config::hold_reload_thread(bool hold) {
    MutexLock lock(_mutex);
    _reload_held = hold;
    start_reload_thread_locked();
}

bool Config::reload_thread_running() {
    MutexLock lock(_mutex);
    return _reload_thread != nullptr;
}

void Config::set_recreate_client_hook(std::function<int()> hook) {
    MutexLock lock(_mutex);
    _recreate_client = std::move(hook);
}

void Config::start_reload() {
    int interval = reload_interval();
    // A failure that repeats at every interval is logged at WARN once, then at TRACE.
    std::string last_failure;
    while (wait_next_reload(interval)) {
        bool changed = false;
        Err err = load_credentials(changed);
        if (!err.ok() && err.msg != last_failure) {
            LOG_WARN("reload credentials failed, keep the current keys: {}", err.to_string());
        } else if (!err.ok()) {
            LOG_TRACE("reload credentials failed, keep the current keys: {}", err.to_string());
        }
        last_failure = err.msg;
        if (g_first_client_reload.exchange(false)) {
            LOG_INFO("tov client reload");
        } else {
            LOG_TRACE("tov client reload");
        }
        if (changed) {
            std::function<int()> recreate;
            {
                MutexLock lock(_mutex);
                recreate = _recreate_client;
            }
            if (recreate) {
                int ret = recreate();
                LOG_INFO("recreate tov client for changed credentials: ret={}", ret);
            }
        }
        interval = reload_interval();
    }
}

bool Config::wait_next_reload(int seconds) {
    UniqueLock lock(_mutex);
    if (!_reload_on.load()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    _reload_cond.wait_until(lock, deadline, [this] { return !_reload_on.load(); });
    return _reload_on.load();
}

void Config::stop_reload_thread() {
    std::unique_ptr<std::thread> thread;
    {
        MutexLock lock(_mutex);
        _reload_stopped = true;
        _reload_on.store(false);
        thread = std::move(_reload_thread);
    }
    _reload_cond.notify_all();
    if (thread && thread->joinable()) thread->join();
}

}  // namespace zarvo::tov::tovfs2
