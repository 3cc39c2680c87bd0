// The profiles of mount options the model test runs on, and the issues it expects unfixed.
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/model_runner.h"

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
    return {"plain", "direct", "window", "append", "others", "cache"};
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
        // Shared with other users: the kernel checks the stored modes.
        p.model.shared = true;
        p.options.push_back("allow_other");
    } else if (name == "window") {
        p.model.window = 2;
        p.model.direct_io = true;
        p.options.push_back("tov.fs.direct_io");
        p.options.push_back("tov.fs.write_ahead_window=2");
        // Parts leave the window only when pushed out: no timer in the sequence.
        p.options.push_back("tov.fs.write_flush_interval=3600000");
    } else if (name == "others" || name == "cache") {
        // Another client changes objects between steps; the runner waits kOtherClientWaitMs,
        // past this meta_expires, after each change.
        p.others = true;
        p.options.push_back("tov.fs.meta.expires=1");
        if (name == "cache") {
            // Blocks smaller than the files, kept across remounts.
            p.disk_cache = true;
            p.options.push_back("tov.fs.block_size=1M");
        }
    } else if (name == "append") {
        p.model.append_auto = true;
        p.options.push_back("tov.fs.append_mode=auto");
        p.options.push_back("tov.fs.append_buffer_size=1M");
    }
    if (faults) {
        // Late answers come back within a sequence's time.
        p.options.push_back("tov.fs.client.timeout.ms.1st=1000");
    }
    return p;
}

}  // namespace zarvo::tov::test::fsmodel
