// The mount against its reference model: seeded random sequences of file operations (opens with
// every flag, writes around the memory-file limit and the part size, reads, truncation, renames
// of files and directories, unlink of open files, chmod, listings, remounts), on every profile of
// mount options, with two threads in some sequences, store faults in others, and in one profile
// another client that replaces and deletes objects between steps. Every result is
// compared with the model; a divergence is shrunk and printed as a Python script that replays it.
// The seeds are fixed so that a failure reproduces; TOVFS_MODEL_SEEDS=FIRST:COUNT runs others.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/model_runner.h"

namespace zarvo::tov::test::fsmodel {
namespace {

// One parameter set. profile and faults go to make_profile. Seeds first_seed through
// first_seed+count-1 are run, each as a sequence of length steps, optionally from two threads.
struct Case {
    const char* profile;
    bool faults;
    bool two_threads;
    std::uint64_t first_seed;
    int count;
    int length;
};

// Lets gtest print a parameter, as "append+faults+threads".
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.profile << (c.faults ? "+faults" : "") << (c.two_threads ? "+threads" : "");
}

// The seed loop stops at the third failing seed.
constexpr int kMaxFailures = 3;

class ModelTest : public ::testing::TestWithParam<Case> {};

// Runs every seed on one ModelMount. check_seed generates, runs and, within its budget, shrinks
// each sequence. Failures, known issues, call counts and coverage are added up across seeds and
// printed at the end.
TEST_P(ModelTest, SequencesAgreeWithTheModel) {
    Case c = GetParam();
    // TOVFS_MODEL_SEEDS=500:10 runs seeds 500 to 509. Without a colon only the first seed changes,
    // and the case's count stays. strtoull stops at the colon.
    if (const char* env = std::getenv("TOVFS_MODEL_SEEDS")) {
        const std::string seeds = env;
        const auto colon = seeds.find(':');
        c.first_seed = std::strtoull(seeds.c_str(), nullptr, 10);
        if (colon != std::string::npos) c.count = std::atoi(seeds.c_str() + colon + 1);
    }
    const Profile profile = make_profile(c.profile, c.faults);
    ModelMount mount(profile);
    ASSERT_TRUE(mount.ok()) << mount.error();
    GenOptions gen;
    gen.two_threads = c.two_threads;
    // The generator gets the same faults setting and others value the profile was made with, so it
    // emits only steps this mount can carry out.
    gen.faults = c.faults;
    gen.others = profile.others;
    RunOptions run;
    // The generator takes the runner's default known value, so both start from the same setting.
    gen.known = run.known;
    // Time since the start, printed with each failure report in whole seconds.
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start)
            .count();
    };
    int known = 0;
    int failures = 0;
    int sequences = 0;
    std::int64_t calls = 0;
    std::map<std::string, int> coverage;
    for (std::uint64_t seed = c.first_seed; seed < c.first_seed + c.count; ++seed) {
        // Only the first divergence is shrunk, which bounds the time a broken build takes.
        const int budget = failures > 0 ? 0 : c.faults ? 40 : 120;
        Finding f = check_seed(mount, profile, seed, c.length, gen, run, budget);
        ++sequences;
        calls += f.result.calls;
        // Coverage counts are summed by name across all seeds and printed once after the loop.
        for (const auto& [what, n] : f.result.coverage) coverage[what] += n;
        // A known issue is counted and printed but does not fail the test.
        if (f.result.status == RunResult::kKnown) {
            ++known;
            std::cout << "seed " << seed << ": known issue " << f.result.issue << " at step "
                      << f.result.step << ": " << f.result.message << "\n";
        }
        // A non-empty report marks a divergence; it carries the shrunk steps and their replay
        // script.
        if (!f.report.empty()) {
            ++failures;
            ADD_FAILURE() << "after " << elapsed() << " s: " << f.report;
            // A build this broken needs no more seeds to show it.
            if (failures == kMaxFailures) break;
        }
        // The next seed reuses this mount, so a mount that did not recover ends the test here.
        ASSERT_TRUE(mount.ok()) << "the mount did not come back after seed " << seed;
    }
    // TOVFS_MODEL_LOG names a file that receives the daemon's whole log after the run.
    if (const char* log = std::getenv("TOVFS_MODEL_LOG")) {
        std::ofstream(log) << mount.fx().log_text();
    }
    std::cout << profile.name << (c.two_threads ? " two threads" : "") << ": " << sequences
              << " sequences, " << calls << " calls, " << known << " ended at a known issue\n";
    for (const auto& [what, n] : coverage) std::cout << "  " << n << " " << what << "\n";
}

// Shrunk sequences of what the model found while it was built: rules the model first had wrong
// (kernel request splits, O_APPEND with pwrite, directory descriptors), and daemon faults, which
// end as known until their fix removes the entry from kKnownIssues and they must agree.
struct Found {
    // Used as the trace label and as the name given to replay.
    const char* name;
    const char* profile;
    bool faults;
    // Newline-separated steps in the text form that parse_op reads.
    const char* steps;
    bool same_mount = false;  // remount steps compare without unmounting, as the soak does
};

// Each entry replays on its named profile. Entries with faults set include a "faults rules=..."
// step that injects store errors partway through, and entries on the others profile include
// other-put steps from a second client.
const Found kFound[] = {
    {"pwrite_of_an_o_append_descriptor_goes_to_the_end", "plain", false,
     "open fd=1 path=a flags=RDWR|CREAT|APPEND\n"
     "open fd=3 path=a flags=WRONLY|TRUNC|APPEND\n"
     "pwrite fd=3 off=1298712 len=29127 seed=1046304939\n"
     "pread fd=1 off=0 len=30000"},
    {"directory_descriptors_have_no_positions", "plain", false,
     "mkdir path=d0\nopen fd=5 path=d0 flags=RDONLY|APPEND\n"
     "pwrite fd=5 off=0 len=2720 seed=9\npread fd=5 off=0 len=10\nread fd=5 len=10"},
    {"o_excl_comes_before_the_directory_check", "plain", false,
     "mkdir path=b\nopen fd=0 path=b flags=RDONLY|CREAT|EXCL"},
    {"direct_reads_past_the_end_of_a_stream", "direct", false,
     "open fd=4 path=a flags=RDWR|CREAT|EXCL\nopen fd=3 path=a flags=WRONLY|TRUNC\n"
     "rename path=a to=d1\nwrite fd=3 len=84186 seed=574481694\n"
     "write fd=3 len=81491 seed=652809548\nwrite fd=3 len=101437 seed=249368021\n"
     "open fd=1 path=d1 flags=RDWR|APPEND\npread fd=1 off=703173 len=654950"},
    {"refused_write_on_a_truncated_empty_file", "direct", false,
     "open fd=0 path=b flags=RDONLY|CREAT\nclose fd=0\nopen fd=4 path=b flags=RDWR|TRUNC\n"
     "pwrite fd=4 off=502677 len=93755 seed=336013641\n"
     "pwrite fd=4 off=244159 len=17930 seed=989409103"},
    {"unlinked_open_file_leaves_its_directory_removable", "plain", false,
     "mkdir path=d0\nopen fd=1 path=d0/a flags=WRONLY|CREAT\nwrite fd=1 len=10 seed=1\n"
     "close fd=1\nopen fd=4 path=d0/a flags=RDONLY\nunlink path=d0/a\nrmdir path=d0\n"
     "close fd=4\nreaddir\nremount"},
    {"truncated_stream_of_an_unlinked_file_leaves_no_upload", "direct", false,
     "open fd=1 path=d0 flags=WRONLY|CREAT|EXCL|APPEND\nunlink path=d0\n"
     "write fd=1 len=400000 seed=1\nwrite fd=1 len=400000 seed=2\n"
     "write fd=1 len=400000 seed=3\nftruncate fd=1 off=0\nclose fd=1\nremount"},
    {"directory_made_over_an_unlinked_open_file", "plain", false,
     "open fd=3 path=d1 flags=WRONLY|CREAT|TRUNC\nclose fd=3\n"
     "open fd=1 path=d0 flags=RDONLY|CREAT\nrename path=d1 to=c\nrename path=d0 to=c\n"
     "unlink path=c\nmkdir path=c\nrmdir path=c\nmkdir path=c"},
    {"unlinked_open_file_moves_with_its_directory", "plain", false,
     "mkdir path=d0\nopen fd=1 path=d0/a flags=WRONLY|CREAT\nwrite fd=1 len=10 seed=1\n"
     "close fd=1\nopen fd=4 path=d0/a flags=RDONLY\nunlink path=d0/a\nrename path=d0 to=b\n"
     "readdir path=b\nclose fd=4\nremount"},
    {"appends_of_an_unlinked_file_stay_off_a_name_taken_by_a_directory", "append", false,
     "open fd=1 path=d1 flags=RDWR|CREAT|APPEND\npwrite fd=1 off=0 len=100124 seed=2\n"
     "unlink path=d1\nmkdir path=d1\nremount"},
    {"directory_renamed_onto_one_with_a_file_not_yet_stored", "window", false,
     "mkdir path=d1\nopen fd=3 path=d1/a flags=WRONLY|CREAT|APPEND\nmkdir path=c\n"
     "rename path=c to=d1"},
    {"directory_renamed_onto_the_name_of_an_unlinked_open_file", "direct", false,
     "open fd=5 path=a flags=WRONLY|CREAT\nclose fd=5\nmkdir path=b\n"
     "open fd=2 path=a flags=WRONLY|TRUNC\nunlink path=a\nrename path=b to=a\nclose fd=2\n"
     "remount"},
    {"directory_renamed_onto_one_holding_only_an_unlinked_open_file", "direct", false,
     "mkdir path=d0\nmkdir path=c\nopen fd=4 path=d0/d2 flags=WRONLY|CREAT\nclose fd=4\n"
     "open fd=3 path=d0/d2 flags=WRONLY|CREAT\nunlink path=d0/d2\nrename path=c to=d0\n"
     "readdir path=d0\nclose fd=3\nremount"},
    {"reads_served_from_the_cache_while_streaming_move_the_position", "plain", false,
     "open fd=0 path=b flags=RDONLY|CREAT\nopen fd=3 path=b flags=RDWR|CREAT\n"
     "write fd=3 len=103306 seed=1\nwrite fd=3 len=98696 seed=2\nwrite fd=3 len=79347 seed=3\n"
     "read fd=0 len=1556\nread fd=0 len=170113"},
    {"f1901_created_file_listed", "plain", false,
     "open fd=0 path=c flags=WRONLY|CREAT|APPEND\nreaddir"},
    {"f1902_truncate_to_zero_beside_a_reader", "plain", false,
     "open fd=4 path=a flags=WRONLY|CREAT\nwrite fd=4 len=119070 seed=998455386\n"
     "write fd=4 len=109444 seed=589196012\nwrite fd=4 len=116711 seed=42663784\n"
     "close fd=4\nopen fd=5 path=a flags=RDONLY|CREAT\ntruncate path=a off=0"},
    {"f1903_o_trunc_beside_a_reader", "plain", false,
     "open fd=0 path=a flags=WRONLY|CREAT\nwrite fd=0 len=100000 seed=1\n"
     "write fd=0 len=100000 seed=2\nwrite fd=0 len=100000 seed=3\nclose fd=0\n"
     "open fd=4 path=a flags=RDONLY\nopen fd=1 path=a flags=RDWR|TRUNC\n"
     "pread fd=4 off=0 len=100"},
    {"f1904_rmdir_with_a_file_not_yet_stored", "plain", false,
     "mkdir path=d0\nopen fd=4 path=d0/d2 flags=RDONLY|CREAT\nrmdir path=d0"},
    {"f1905_write_after_a_read_of_a_large_file", "direct", false,
     "open fd=0 path=a flags=WRONLY|CREAT\nwrite fd=0 len=100000 seed=1\n"
     "write fd=0 len=100000 seed=2\nwrite fd=0 len=100000 seed=3\nclose fd=0\n"
     "open fd=1 path=a flags=RDWR\npread fd=1 off=5 len=100\npwrite fd=1 off=0 len=10 seed=4"},
    {"f1906_window_part_sent_by_another_close", "window", false,
     "open fd=5 path=d0 flags=RDWR|CREAT\nopen fd=2 path=d0 flags=WRONLY|CREAT\n"
     "pwrite fd=2 off=262102 len=82264 seed=692255483\nclose fd=5\n"
     "pwrite fd=2 off=1347923 len=1 seed=897749338"},
    {"f1907_append_mode_open_right_after_close", "append", false,
     "open fd=0 path=a flags=RDONLY|CREAT\nclose fd=0\nopen fd=1 path=a flags=WRONLY\n"
     "close fd=1\nopen fd=2 path=a flags=RDONLY"},
    {"f1908_renamed_stream_completes_at_its_old_key", "plain", false,
     "open fd=1 path=c flags=WRONLY|CREAT\nwrite fd=1 len=110000 seed=1\n"
     "write fd=1 len=110000 seed=2\nwrite fd=1 len=110000 seed=3\n"
     "write fd=1 len=110000 seed=4\nwrite fd=1 len=110000 seed=5\n"
     "write fd=1 len=110000 seed=6\nwrite fd=1 len=110000 seed=7\n"
     "write fd=1 len=110000 seed=8\nwrite fd=1 len=110000 seed=9\n"
     "write fd=1 len=110000 seed=10\nrename path=c to=d1\n"
     "open fd=0 path=c flags=RDONLY|CREAT"},
    {"f1910_refused_window_write_pushes_a_part_out", "window", false,
     "open fd=0 path=w flags=WRONLY|CREAT\npwrite fd=0 off=0 len=10 seed=1\n"
     "pwrite fd=0 off=2097152 len=10 seed=2\npwrite fd=0 off=1048576 len=10 seed=3\n"
     "pwrite fd=0 off=5 len=10 seed=4\npwrite fd=0 off=1048596 len=10 seed=5"},
    {"f1911_truncate_during_the_release", "direct", false,
     "open fd=0 path=t flags=WRONLY|CREAT|TRUNC\nopen fd=1 path=t flags=RDONLY\n"
     "write fd=0 len=100000 seed=1\nclose fd=1\nclose fd=0\ntruncate path=t off=0\n"
     "stat path=t"},
    {"refused_write_keeps_a_file_whose_object_was_taken_known", "direct", false,
     "open fd=2 path=b flags=RDWR|CREAT|TRUNC\npwrite fd=2 off=0 len=1777 seed=1\nclose fd=2\n"
     "open fd=0 path=b flags=RDWR\nopen fd=5 path=b flags=RDWR\nunlink path=b\n"
     "open fd=4 path=b flags=WRONLY|CREAT\nwrite fd=4 len=4982 seed=2\nclose fd=4\n"
     "pwrite fd=5 off=1186766 len=9 seed=3\npwrite fd=0 off=1777 len=58 seed=4"},
    {"f1909_failed_image_load_serves_stale_bytes", "plain", true,
     "open fd=0 path=g flags=WRONLY|CREAT\nwrite fd=0 len=31 seed=1\nclose fd=0\n"
     "open fd=0 path=other flags=WRONLY|CREAT\nwrite fd=0 len=92 seed=2\nclose fd=0\n"
     "faults rules=[{\"op\":\"GetObject\",\"status\":500,\"code\":\"InternalError\","
     "\"count\":100}]\n"
     "open fd=1 path=g flags=RDWR\npwrite fd=1 off=3 len=2 seed=3\npread fd=1 off=0 len=60"},
    {"a_read_write_open_of_a_large_file_reads_through_the_handle", "plain", false,
     "open fd=0 path=d1 flags=RDWR|CREAT|TRUNC\nwrite fd=0 len=91415 seed=114259102\n"
     "write fd=0 len=109633 seed=83605312\nwrite fd=0 len=75192 seed=488188264\nremount\n"
     "open fd=5 path=d1 flags=RDWR\nread fd=5 len=63261\n"
     "pwrite fd=5 off=229016 len=51587 seed=763535651"},
    {"replaced_with_the_same_size_and_time_reads_the_new_bytes", "others", false,
     "open fd=0 path=a flags=RDWR|CREAT|TRUNC|APPEND\ntruncate path=a off=61\nremount\n"
     "other-put path=a len=61 seed=741671391\nopen fd=3 path=a flags=RDONLY\nread fd=3 len=14"},
    {"new_file_whose_close_failed_stays_gone_after_a_listing", "plain", true,
     "open fd=1 path=d1 flags=RDWR|CREAT\nreaddir\n"
     "faults rules=[{\"op\":\"PutObject\",\"status\":500,\"code\":\"InternalError\"}]\n"
     "write fd=1 len=5000 seed=1\nremount\nstat path=d1\nopen fd=2 path=d1 flags=RDONLY",
     true},
};

// Each entry gets a fresh ModelMount, so no daemon state carries over from one entry to the next.
TEST(ModelFindings, ShrunkSequencesAgreeOrEndAtTheirKnownIssue) {
    for (const Found& found : kFound) {
        SCOPED_TRACE(found.name);
        const Profile profile = make_profile(found.profile, found.faults);
        ModelMount mount(profile);
        ASSERT_TRUE(mount.ok()) << mount.error();
        std::vector<Op> ops;
        std::istringstream lines(found.steps);
        std::string line;
        // Splits steps on newlines; every line must parse, or the entry fails before anything
        // runs.
        while (std::getline(lines, line)) {
            auto op = parse_op(line);
            ASSERT_TRUE(op.has_value()) << line;
            ops.push_back(*op);
        }
        RunOptions run;
        // With same_mount, remount steps compare against the running daemon instead of unmounting
        // and mounting again.
        run.remount = !found.same_mount;
        const RunResult r = replay(mount, profile, found.name, ops, run);
        // Passing and ending at a known issue are both accepted. Any other result prints the
        // failing step and a Python script that replays the sequence.
        EXPECT_TRUE(r.status == RunResult::kPassed || r.status == RunResult::kKnown)
            << "step " << r.step << ": " << r.message << "\n"
            << python_repro(ops, profile);
        if (r.status == RunResult::kKnown) {
            std::cout << found.name << ": known issue " << r.issue << ": " << r.message << "\n";
        }
    }
}

// Replays and shrinks a reported sequence: TOVFS_MODEL_REPLAY names a file whose first line is
// "profile NAME" or "profile NAME+faults" and whose other lines are steps as the reports print
// them.
TEST(ModelReplay, SequenceFromFile) {
    const char* path = std::getenv("TOVFS_MODEL_REPLAY");
    if (path == nullptr) GTEST_SKIP() << "TOVFS_MODEL_REPLAY is not set";
    std::ifstream in(path);
    std::string line;
    // rfind with position 0 tests for the "profile " prefix; a missing or empty file fails here
    // too.
    ASSERT_TRUE(std::getline(in, line) && line.rfind("profile ", 0) == 0) << path;
    std::string name = line.substr(8);
    // "+faults" has 7 characters, so "plain+faults" becomes profile plain with faults, and "plain"
    // stays as it is.
    const bool faults = name.size() > 7 && name.substr(name.size() - 7) == "+faults";
    if (faults) name.resize(name.size() - 7);
    const Profile profile = make_profile(name, faults);
    std::vector<Op> ops;
    while (std::getline(in, line)) {
        const auto colon = line.find(": ");
        // The prefix is stripped only when everything before ": " is spaces and digits. "  12:
        // open fd=1 ..." becomes "open fd=1 ...", while a step that itself contains ": " is left
        // whole.
        if (colon != std::string::npos && line.find_first_not_of(" 0123456789") == colon) {
            line = line.substr(colon + 2);  // "  12: open ..." as in the reports
        }
        // Blank lines and lines of spaces only are skipped; others lose their leading spaces
        // before parsing.
        if (line.find_first_not_of(' ') == std::string::npos) continue;
        auto op = parse_op(line.substr(line.find_first_not_of(' ')));
        ASSERT_TRUE(op.has_value()) << line;
        ops.push_back(*op);
    }
    ModelMount mount(profile);
    ASSERT_TRUE(mount.ok()) << mount.error();
    RunOptions run;
    // As the soak runs: remount steps compare without mounting again.
    run.remount = std::getenv("TOVFS_MODEL_NO_REMOUNT") == nullptr;
    // Numbers each replay, giving the names replay-1, replay-2 and so on.
    int serial = 0;
    // TOVFS_MODEL_REPEAT=N: up to N runs on the same mount, for what needs a worn daemon.
    const char* repeat = std::getenv("TOVFS_MODEL_REPEAT");
    RunResult first = replay(mount, profile, "replay-" + std::to_string(++serial), ops, run);
    // Stops at the first run that does not pass. TOVFS_MODEL_REPEAT=3 gives the first run plus at
    // most two more.
    for (int i = 1; repeat && i < std::atoi(repeat) && first.status == RunResult::kPassed; ++i) {
        first = replay(mount, profile, "replay-" + std::to_string(++serial), ops, run);
    }
    if (const char* log = std::getenv("TOVFS_MODEL_LOG")) {
        std::ofstream(log) << mount.fx().log_text();
    }
    // Passing or a known issue ends the test without a failure; only other results are shrunk.
    if (first.status == RunResult::kPassed) return;
    if (first.status == RunResult::kKnown) {
        std::cout << "known issue " << first.issue << ": " << first.message << "\n";
        return;
    }
    std::vector<Op> small = shrink(
        ops,
        [&](const std::vector<Op>& v) {
            const RunResult r =
                replay(mount, profile, "replay-" + std::to_string(++serial), v, run);
            // A smaller sequence is kept only if it ends with the same status as the first run.
            return r.status == first.status;
        },
        300);
    // Replays the shrunk sequence once more to report its own message next to the original one.
    const RunResult last = replay(mount, profile, "replay-" + std::to_string(++serial), small, run);
    std::ostringstream out;
    for (const Op& op : small) out << "  " << describe(op) << "\n";
    ADD_FAILURE() << first.message << "\nshrunk to " << small.size() << " steps: " << last.message
                  << "\n"
                  << out.str() << python_repro(small, profile);
}

// Eight profiles with disjoint seed ranges: the plain case runs 1000 to 1059, the direct case 2000
// to 2059, and so on.
INSTANTIATE_TEST_SUITE_P(Profiles, ModelTest,
                         ::testing::Values(Case{"plain", false, false, 1000, 60, 80},
                                           Case{"direct", false, true, 2000, 60, 80},
                                           Case{"window", false, false, 3000, 60, 80},
                                           Case{"append", false, false, 4000, 60, 80},
                                           Case{"plain", true, false, 5000, 40, 80},
                                           Case{"append", true, true, 6000, 30, 80},
                                           Case{"others", false, false, 7000, 20, 80},
                                           Case{"cache", false, false, 8000, 20, 80}),
                         [](const auto& info) {
                             // Names such as plain_faults and append_faults_threads keep the eight
                             // instantiations distinct.
                             std::string name = info.param.profile;
                             if (info.param.faults) name += "_faults";
                             if (info.param.two_threads) name += "_threads";
                             return name;
                         });

}  // namespace
}  // namespace zarvo::tov::test::fsmodel
