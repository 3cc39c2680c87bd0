// Runs operation sequences against a mounted tovfs2 and the reference model side by side: every
// result (bytes, errno, listing, size) is compared; a remount step closes every descriptor,
// mounts again and compares the whole tree, through the mount and straight from the store, with
// the model. A failing sequence is cut down by delta debugging and printed as a Python script.
// Used from the test's main thread; pairs of steps run on a second thread it starts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fs_model.h"
#include "support/model_gen.h"
#include "support/mount_fixture.h"
#include "support/temp_dir.h"

namespace zarvo::tov::test::fsmodel {

// Issues whose fixes are still under way on the main line. A divergence where the model relies
// on one of them ends the sequence as known instead of failing the test; the entry goes when the
// fix is merged. TOVFS_MODEL_KNOWN (comma-separated numbers, empty for none) replaces the list.
inline const std::set<int> kKnownIssues = {
    kFindingAppendHandle,  // documented: an appendable object opened as an ordinary file
    kFindingUnlinkedGone,  // documented: an unlinked file's object removed or replaced early
};
std::set<int> known_issues();
// "ENOENT" and the like, "success" for 0.
std::string errno_name(int err);

struct Profile {
    std::string name;
    Config model;
    std::vector<std::string> options;  // -o items of the mount
    bool others = false;               // another client changes files between steps
    bool disk_cache = false;           // the mount gets a cache_dir of its own
};
// "plain" (page cache), "direct" (direct_io, allow_other: the kernel checks modes), "window"
// (write_ahead_window=2), "append" (append_mode=auto), "others" (plain, with another client that
// replaces and deletes objects between steps, meta_expires=1), "cache" (as "others", through a
// disk cache of 1 MiB blocks that outlives remounts); all with a 1 MiB part size and a 256 KiB
// memory-file limit. With `faults` the sequences run while the store fails.
Profile make_profile(const std::string& name, bool faults);
std::vector<std::string> profile_names();

// An emulator and a mount with a profile's options.
class ModelMount {
  public:
    explicit ModelMount(const Profile& profile);
    bool ok() const { return _ok; }
    std::string error();
    bool remount();
    MountFixture& fx() { return _fx; }
    std::string path(const std::string& rel) const { return _fx.path(rel); }
    pid_t daemon_pid() const;

  private:
    Profile _profile;
    TempDir _cache{"tovfs2-model-cache"};
    MountFixture _fx;
    bool _ok = false;
};

struct RunResult {
    enum Status { kPassed, kDiverged, kKnown, kBroken };
    Status status = kPassed;
    std::size_t step = 0;  // index in `ops` of the step that diverged
    std::string message;
    int issue = 0;        // kKnown: the issue the divergence belongs to
    std::vector<Op> ops;  // the steps that ran
    std::int64_t calls = 0;
    // What the steps met: "kind/state" of open files, refusal rules, failures under faults.
    std::map<std::string, int> coverage;
};

struct RunOptions {
    bool remount = true;  // remount steps unmount and mount; otherwise they compare only
    std::set<int> known = known_issues();
};

// Runs `ops` in directory `dir` of the mount (created first), skipping steps that do not apply;
// ends with a remount step.
RunResult replay(ModelMount& mount, const Profile& profile, const std::string& dir,
                 const std::vector<Op>& ops, const RunOptions& options = {});
// Generates `length` steps from `seed` and runs them the same way.
RunResult generate(ModelMount& mount, const Profile& profile, const std::string& dir,
                   std::uint64_t seed, int length, const GenOptions& gen,
                   const RunOptions& options = {});

// Delta debugging: the shortest sub-sequence of `ops` for which `fails` still holds, trying at
// most `budget` candidates.
std::vector<Op> shrink(const std::vector<Op>& ops,
                       const std::function<bool(const std::vector<Op>&)>& fails, int budget);

// A Python script that replays `ops` on a mount (argument: the mount point) and prints, per
// call, what it got and what the model expects.
std::string python_repro(const std::vector<Op>& ops, const Profile& profile);

// Runs a generated sequence; on a divergence shrinks it (fresh directories of the same mount)
// and returns a report with the seed, the steps and the script. Empty report when it passed or
// diverged only where a known issue is expected.
struct Finding {
    RunResult result;
    std::vector<Op> shrunk;
    std::string report;
};
Finding check_seed(ModelMount& mount, const Profile& profile, std::uint64_t seed, int length,
                   const GenOptions& gen, const RunOptions& options, int shrink_budget);

}  // namespace zarvo::tov::test::fsmodel
