// The model test's mount profiles (options and the model's view of them), the mount that runs
// sequences on them, and the known issues a run may end at. Used from the test's main thread.
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/model_runner.h"
#include "support/store_objects.h"

namespace zarvo::tov::test::fsmodel {

std::set<int> known_issues() {
    const char* env = std::getenv("TOVFS_MODEL_KNOWN");
    if (env == nullptr) return kKnownIssues;
    std::set<int> out;
    std::stringstream ss(env);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) out.insert(std::atoi(item.c_str()));
    }
    return out;
}

std::vector<std::string> profile_names() {
    return {"plain", "direct", "window", "append", "cache"};
}

Profile make_profile(const std::string& name, bool faults) {
    Profile p;
    // TOVFS_MODEL_MOUNT_OPTS adds -o items, loglevel=debug say, when looking into a report.
    if (const char* extra = std::getenv("TOVFS_MODEL_MOUNT_OPTS"); extra && *extra) {
        p.options.push_back(extra);
    }
    p.name = name + (faults ? "+faults" : "");
    p.model.faults = faults;
    p.options.insert(p.options.end(), {"tov.sdk.multipart_size=1M", "tov.fs.max_mem_file_size=256K",
                                       "tov.fs.memory_limit=256M"});
    if (name == "direct") {
        p.model.direct_io = true;
        p.options.push_back("tov.fs.direct_io");
    } else if (name == "window") {
        p.model.window = 2;
        p.model.direct_io = true;
        p.options.push_back("tov.fs.direct_io");
        p.options.push_back("tov.fs.write_ahead_window=2");
        // Parts leave the window only when pushed out: no timer in the sequence.
        p.options.push_back("tov.fs.write_flush_interval=3600000");
    } else if (name == "append") {
        p.model.append_auto = true;
        p.options.push_back("tov.fs.append_mode=auto");
        p.options.push_back("tov.fs.append_buffer_size=1M");
    } else if (name == "cache") {
        // The disk cache in blocks smaller than the files, and other clients' replacements.
        p.disk_cache = true;
        p.model.replacements = true;
        p.options.push_back("tov.fs.block_size=1M");
    }
    if (faults) {
        // Late answers come back within a sequence's time.
        p.options.push_back("tov.fs.client.timeout.ms.1st=1000");
    }
    return p;
}

ModelMount::ModelMount(const Profile& profile) : _profile(profile) {
    if (std::getenv("TOVFS_MODEL_DEBUG")) _profile.options.push_back("tov.fs.log.level=debug");
    // Every mount of this ModelMount reads through the same cache directory.
    if (_profile.disk_cache) _profile.options.push_back("tov.fs.cache_dir=" + _cache.str());
    _ok = _fx.emulator().ok() && _fx.mount(_fx.bucket(), _profile.options);
}

std::string ModelMount::error() {
    return _fx.emulator().ok() ? _fx.daemon_stderr() : _fx.emulator().error();
}

bool ModelMount::remount() {
    _fx.unmount();
    _ok = _fx.mount(_fx.bucket(), _profile.options);
    return _ok;
}

pid_t ModelMount::daemon_pid() const { return find_daemon_pid(_fx.path()); }

}  // namespace zarvo::tov::test::fsmodel
