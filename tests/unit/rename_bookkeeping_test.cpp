// Rename bookkeeping of the inode cache: waiting for directory renames to settle, the history of
// finished renames, and re-keying inodes after file, directory and batch renames.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "mem/mem_pool.h"
#include "meta/inode_cache.h"
#include "sched/task_mgr.h"
#include "support/fake_tov_client.h"
#include "support/temp_dir.h"

namespace zarvo::tov::tovfs2 {
namespace {

using namespace std::chrono_literals;
using test::FakeStoreScope;
using test::FakeTovClient;
using Clock = std::chrono::steady_clock;
using Guard = InodeCache::ActiveRenameGuard;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A clock the history reads instead of the real one.
Clock::time_point g_fake_now;
// Returns whatever the test last stored, so the history's ten-second window moves only when the
// test advances g_fake_now and its edge can be hit to the millisecond.
Clock::time_point fake_now() { return g_fake_now; }

// Reads the whole file; if it cannot be opened the stream inserts nothing and the result is empty,
// so a search in it simply finds no line.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls until `pred` holds, at most two seconds.
template <typename Pred>
bool eventually(Pred pred) {
    // The deadline is fixed once; a predicate that already holds returns true without sleeping,
    // otherwise it is polled every millisecond.
    const auto end = Clock::now() + 2s;
    while (!pred()) {
        // Giving up returns false so that callers' ASSERT fails instead of hanging the suite.
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each test gets a fresh fake store and cache; handles opened through open() are closed again in
// TearDown.
class RenameBookkeepingTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, before any fixture is built.
    static void SetUpTestSuite() {
        create_mem_pools();
        // What the entry point wires for the daemon: the hooks and a task manager (not started;
        // these tests queue no tasks).
        install_file_handle_hooks();
        // Static, so the pointer stored in g_task_mgr stays valid for every test after this one.
        static TaskMgr mgr;
        g_task_mgr = &mgr;
    }
    void TearDown() override {
        // Closes each handle with the inode's own fh, so no inode stays busy past its test.
        for (auto& inode : opened) inode->do_close(inode->fh());
    }

    // A cached file backed by an object of the fake store.
    TovfsInodePtr cached_file(const std::string& key, const std::string& data = "data") {
        // The object is added to the store before the lookup, so ref finds it there; on failure
        // the test is marked failed and a null pointer is returned.
        store.add(key, data);
        int err = 0;
        auto inode = cache.ref(key, &err, false);
        EXPECT_TRUE(inode) << key << " err=" << err;
        return inode;
    }
    // Attaches a file handle: the inode becomes busy.
    void open(const TovfsInodePtr& inode) {
        // Registering the inode in opened is what lets TearDown close it later.
        ASSERT_EQ(inode->do_file_open(O_RDONLY, nullptr), 0);
        ASSERT_TRUE(inode->has_fh());
        opened.push_back(inode);
    }

    // Declared first so it is built before and destroyed after the cache; store must follow it
    // because it refers into scope.
    FakeStoreScope scope;
    FakeTovClient& store = scope.client;
    InodeCache cache;
    std::vector<TovfsInodePtr> opened;
};

TEST_F(RenameBookkeepingTest, SettleWaitTimesOutWhileARenameCoversTheKey) {
    struct Case {
        InodeCache::RenameOutcome mark;
        bool committed;
        bool errored;
    } cases[] = {{InodeCache::RenameOutcome::kUnknown, false, false},
                 {InodeCache::RenameOutcome::kCommitted, true, false},
                 {InodeCache::RenameOutcome::kErrored, false, true}};
    // The guard dies at the end of each iteration, so every case starts with no rename registered.
    for (const auto& c : cases) {
        Guard guard("a/", "z/", cache);
        guard.mark_state(c.mark);
        InodeCache::RenameSettleOutcome out;
        const auto start = Clock::now();
        // Nothing releases the waiter, so it returns false only once the 30 ms deadline has
        // passed.
        EXPECT_FALSE(cache.wait_rename_settle("a/b", start + 30ms, &out));
        EXPECT_GE(Clock::now() - start, 30ms);
        EXPECT_TRUE(out.covered);
        EXPECT_EQ(out.committed, c.committed);
        EXPECT_EQ(out.errored, c.errored);
        EXPECT_EQ(cache.rename_settle_waiters(), 0);
    }
}

// "a" and "a/" are not below the rename, "ab/c" only shares characters with the prefix and "b/a/c"
// contains it elsewhere: none of them waits.
TEST_F(RenameBookkeepingTest, SettleWaitReturnsAtOnceForKeysNotBelowTheRename) {
    Guard guard("a/", "z/", cache);
    for (const char* key : {"a", "a/", "ab/c", "b/a/c"}) {
        InodeCache::RenameSettleOutcome out;
        // Set to true so the test proves the call writes false rather than leaving the field
        // alone.
        out.covered = true;  // must be overwritten
        const auto start = Clock::now();
        EXPECT_TRUE(cache.wait_rename_settle(key, start + 10s, &out)) << key;
        EXPECT_LT(Clock::now() - start, 1s) << key;
        EXPECT_FALSE(out.covered) << key;
    }
}

TEST_F(RenameBookkeepingTest, SettleWaitEndsWhenTheGuardIsDestroyedNotWhenMarked) {
    auto guard = std::make_unique<Guard>("a/", "z/", cache);
    InodeCache::RenameSettleOutcome out;
    bool settled = false;
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread waiter([&] {
        settled = cache.wait_rename_settle("a/b/c", start + 10s, &out);
        done = true;
    });
    // Waits until the thread is actually blocked, so the mark below happens during the wait.
    ASSERT_TRUE(eventually([&] { return cache.rename_settle_waiters() == 1; }));
    // Committed but not yet re-keyed: the close must keep waiting.
    guard->mark_committed();
    // Twenty milliseconds of the waiter still blocked show that marking alone releases nothing.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());
    // Destroying the guard is what wakes the waiter, which still reports the committed mark.
    guard.reset();
    waiter.join();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(settled);
    EXPECT_TRUE(out.covered);
    EXPECT_TRUE(out.committed);
    EXPECT_EQ(cache.rename_settle_waiters(), 0);
}

TEST_F(RenameBookkeepingTest, RetirementWarnsFromFourWaitingCloses) {
    test::TempDir dir;
    const std::string log = (dir / "tovfs.log").string();
    const int saved_level = g_log_level.load();
    tovfs_log_open(log);
    // Only the warning level and above reach the log, so the checked line must be emitted at least
    // as a warning.
    g_log_level = LOG_LEVEL_WARN;
    struct Case {
        int waiters;
        bool warned;
    } cases[] = {{3, false}, {4, true}, {5, true}};
    for (const auto& c : cases) {
        // A distinct prefix per case keeps each case's line apart, since the log file accumulates
        // across cases.
        const std::string prefix = "w" + std::to_string(c.waiters) + "/";
        auto guard = std::make_unique<Guard>(prefix, "v/", cache);
        std::vector<std::thread> threads;
        for (int i = 0; i < c.waiters; ++i) {
            threads.emplace_back(
                [&] { cache.wait_rename_settle(prefix + "f", Clock::now() + 10s, nullptr); });
        }
        // All waiters are registered before the release, so the count in the logged line equals
        // c.waiters.
        ASSERT_TRUE(eventually([&] { return cache.rename_settle_waiters() == c.waiters; }));
        guard.reset();
        for (auto& t : threads) t.join();
        const std::string line = "rename settle released " + std::to_string(c.waiters) +
                                 " waiting closes (mountpoint-wide): prefix=" + prefix;
        EXPECT_EQ(read_file(log).find(line) != std::string::npos, c.warned) << c.waiters;
    }
    tovfs_log_open("");
    g_log_level = saved_level;
}

// A guard destroyed unmarked, or built with an empty prefix, leaves no entry; only the marked one
// is found afterwards.
TEST_F(RenameBookkeepingTest, OnlyRenamesThatReportedAnOutcomeEnterTheHistory) {
    { Guard unmarked("u/", "U/", cache); }
    { Guard empty("", "E/", cache); }
    {
        Guard committed("c/", "C/", cache);
        committed.mark_committed();
    }
    EXPECT_EQ(cache.committed_renames_covering("u/x", false), Pairs{});
    EXPECT_EQ(cache.committed_renames_covering("c/x", false), (Pairs{{"c/", "C/"}}));
    // The guard with an empty prefix registered nothing to wait for.
    Guard inert("", "E/", cache);
    // Returns true at once although inert is alive, since an empty prefix registered nothing.
    EXPECT_TRUE(cache.wait_rename_settle("x", Clock::now() + 10s, nullptr));
}

// With true only committed renames count, active or retired; with false every covering rename
// counts, running and errored too. The results come outermost prefix first.
TEST_F(RenameBookkeepingTest, CommittedOnlyIgnoresErroredAndRunningRenames) {
    // Nested prefixes, so that every one covers the same key.
    {
        Guard errored("d/e/f/g/", "D4/", cache);
        errored.mark_errored();
    }
    {
        Guard committed("d/e/f/g/h/", "D5/", cache);
        committed.mark_committed();
    }
    Guard running("d/", "D1/", cache);
    Guard active_committed("d/e/", "D2/", cache);
    active_committed.mark_committed();
    Guard active_errored("d/e/f/", "D3/", cache);
    active_errored.mark_errored();

    const std::string key = "d/e/f/g/h/x";
    EXPECT_EQ(cache.committed_renames_covering(key, true),
              (Pairs{{"d/e/", "D2/"}, {"d/e/f/g/h/", "D5/"}}));
    EXPECT_EQ(cache.committed_renames_covering(key, false), (Pairs{{"d/", "D1/"},
                                                                   {"d/e/", "D2/"},
                                                                   {"d/e/f/", "D3/"},
                                                                   {"d/e/f/g/", "D4/"},
                                                                   {"d/e/f/g/h/", "D5/"}}));
}

TEST_F(RenameBookkeepingTest, HistoryKeepsTheLast64RenamesOfTheLastTenSeconds) {
    g_fake_now = Clock::now();
    cache.set_rename_clock(&fake_now);
    auto retire = [&](const std::string& prefix) {
        Guard g(prefix, "N/" + prefix, cache);
        g.mark_committed();
    };
    // Sixty-five renames: the first one, p0, is pushed out and p1 is the oldest kept.
    for (int i = 0; i <= 64; ++i) retire("p" + std::to_string(i) + "/");
    EXPECT_EQ(cache.committed_renames_covering("p0/x", true), Pairs{});
    EXPECT_EQ(cache.committed_renames_covering("p1/x", true), (Pairs{{"p1/", "N/p1/"}}));
    EXPECT_EQ(cache.committed_renames_covering("p64/x", true), (Pairs{{"p64/", "N/p64/"}}));

    // Exactly one window old is still kept; one millisecond more drops it, while a later rename
    // still enters.
    g_fake_now += kCommittedRenameHistoryWindow;
    EXPECT_EQ(cache.committed_renames_covering("p1/x", true).size(), 1u);
    g_fake_now += 1ms;
    EXPECT_EQ(cache.committed_renames_covering("p1/x", true), Pairs{});
    retire("q/");
    EXPECT_EQ(cache.committed_renames_covering("q/x", true), (Pairs{{"q/", "N/q/"}}));
    // Puts the real clock back on this cache.
    cache.set_rename_clock(&Clock::now);
}

TEST_F(RenameBookkeepingTest, RenameFileOntoAnOpenFileIsRefusedBeforeTheStore) {
    auto src = cached_file("src", "new");
    auto dst = cached_file("dst", "old");
    open(dst);
    // Counts are cleared so that only the rename attempt is counted.
    store.reset_counts();
    EXPECT_EQ(cache.rename_file("src", "dst"), -EBUSY);
    EXPECT_EQ(store.count(FakeTovClient::kRename), 0);
    EXPECT_EQ(cache.get("src"), src);
    EXPECT_EQ(cache.get("dst"), dst);
}

TEST_F(RenameBookkeepingTest, RenameFileOntoAClosedCachedFileReplacesItsEntry) {
    auto src = cached_file("dir/src", "new");
    auto dst = cached_file("dst", "old");
    // The trailing slash on the destination is dropped: the object and the inode end up under
    // "dst".
    EXPECT_EQ(cache.rename_file("dir/src", "dst/"), 0);
    EXPECT_FALSE(store.exists("dir/src"));
    std::string data;
    ASSERT_EQ(store.get_object("dst", 0, 3, &data), 0);
    EXPECT_EQ(data, "new");
    EXPECT_EQ(src->key(), "dst");
    EXPECT_EQ(cache.get("dst"), src);
    EXPECT_EQ(cache.get("dir/src"), nullptr);
    // The replaced inode stays reachable by the number the kernel holds.
    EXPECT_EQ(cache.get(dst->ino()), dst);
}

// The entry made for the moved, uncached source holds no reference of its own: one ref and one
// unref leave no inode counted.
TEST_F(RenameBookkeepingTest, RenameFileOfAnUncachedSourceLeavesNoPinnedInode) {
    store.add("loose", "x");
    EXPECT_EQ(cache.rename_file("loose", "moved"), 0);
    EXPECT_TRUE(store.exists("moved"));
    auto moved = cache.get("moved");
    ASSERT_TRUE(moved);
    int err = 0;
    ASSERT_EQ(cache.ref("moved", &err, false), moved);
    cache.unref(moved);
    EXPECT_EQ(cache.ino_count(), 0u);
}

// After a failed store rename neither key stays cached, and the source inode keeps its old key.
TEST_F(RenameBookkeepingTest, FailedRenameFileDropsBothEntries) {
    auto src = cached_file("s", "1");
    auto dst = cached_file("t", "2");
    store.fail(FakeTovClient::kRename, -EACCES);
    EXPECT_EQ(cache.rename_file("s", "t"), -EACCES);
    EXPECT_EQ(cache.get("s"), nullptr);
    EXPECT_EQ(cache.get("t"), nullptr);
    EXPECT_EQ(src->key(), "s");
}

TEST_F(RenameBookkeepingTest, MarkBusyRenamesMarksOnlyPendingPairsOntoOpenFiles) {
    auto busy = cached_file("busy");
    cached_file("idle");
    open(busy);
    // Only the first pair is pending onto an open file ("busy/" names it despite the slash);
    // "idle" is not open, the third pair already failed and "none" is not cached.
    std::vector<RenamePair> pairs = {
        {"a", "busy/", 0}, {"b", "idle", 0}, {"c", "busy", -EIO}, {"d", "none", 0}};
    EXPECT_EQ(cache.mark_busy_renames(&pairs), 1);
    EXPECT_EQ(pairs[0].err, -EBUSY);
    EXPECT_EQ(pairs[1].err, 0);
    EXPECT_EQ(pairs[2].err, -EIO);
    EXPECT_EQ(pairs[3].err, 0);
}

TEST_F(RenameBookkeepingTest, CommitRenamesTakesARoundAndSkipsFailedPairs) {
    // The counter starts at 1 here; commit_renames called with 0 takes the next round, which is
    // why a is stamped 2.
    EXPECT_EQ(cache.begin_rename_round(), 1u);
    auto a = cached_file("a");
    auto c = cached_file("c");
    auto stale = cached_file("stale");
    // a moves to b; the failed c→d pair changes nothing; the uncached "gone" overwrote "stale", so
    // that entry is dropped.
    cache.commit_renames({{"a/", "b/", 0}, {"c", "d", -EIO}, {"gone", "stale", 0}}, 0);
    EXPECT_EQ(a->key(), "b");
    EXPECT_EQ(a->renamed_round(), 2u);
    EXPECT_EQ(cache.get("b"), a);
    EXPECT_EQ(cache.get("a"), nullptr);
    EXPECT_EQ(c->key(), "c");
    EXPECT_EQ(c->renamed_round(), 0u);
    EXPECT_EQ(cache.get("c"), c);
    EXPECT_EQ(cache.get("d"), nullptr);
    // The destination overwritten by an uncached source was stale.
    EXPECT_EQ(cache.get("stale"), nullptr);
    // An entry this round already put in place stays.
    cache.commit_renames({{"gone", "b", 0}}, 2);
    // Round 2 put b in place, so a later pair in the same round does not evict it.
    EXPECT_EQ(cache.get("b"), a);
}

TEST_F(RenameBookkeepingTest, RenameDirMovesTheCachedSubtreeAndKeepsOpenDestinations) {
    // The mode attribute carries the directory bits, so the reference below is a directory.
    store.add("d/", "", {{"tovfs-mode", "040755"}});
    int err = 0;
    auto dir = cache.ref("d", &err, false);
    ASSERT_TRUE(dir && dir->is_dir());
    auto f = cached_file("d/f");
    auto deep = cached_file("d/g/h");
    auto sibling = cached_file("dx/f");
    auto open_dst = cached_file("e/g/h");
    open(open_dst);

    // Round 7 stamps only the renamed directory; the children are re-keyed with round 0.
    EXPECT_TRUE(cache.rename_dir("d", "e", true, 7));
    EXPECT_EQ(dir->key(), "e");
    EXPECT_EQ(dir->renamed_round(), 7u);
    EXPECT_EQ(cache.get("e"), dir);
    EXPECT_EQ(f->key(), "e/f");
    EXPECT_EQ(cache.get("e/f"), f);
    EXPECT_EQ(f->renamed_round(), 0u);
    // Re-keyed, but the open file keeps the key entry.
    EXPECT_EQ(deep->key(), "e/g/h");
    EXPECT_EQ(cache.get("e/g/h"), open_dst);
    EXPECT_EQ(cache.get(deep->ino()), deep);
    // Only keys under "d/" move: "dx/f" keeps its entry, and a directory that is not cached makes
    // rename_dir return false.
    EXPECT_EQ(cache.get("dx/f"), sibling);
    EXPECT_EQ(cache.get("d/f"), nullptr);
    EXPECT_FALSE(cache.rename_dir("missing", "other", false, 0));
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
