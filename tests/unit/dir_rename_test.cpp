// The directory rename engines against the in-memory store: the flat-bucket engine (destinations,
// every kind of entry, paging, prefix-only directories, busy destinations, interruption) and the
// two hierarchical ones (one store rename; level by level with its redos, budget and interrupts).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg.h"
#include "data/data_cache.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "mem/mem_pool.h"
#include "meta/inode_cache.h"
#include "meta/tov_rename_dir.h"
#include "sched/task_mgr.h"
#include "support/fake_tov_client.h"
#include "support/faulty_tov_client.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {
namespace {

using namespace std::chrono_literals;
using test::FakeStoreScope;
using test::FakeTovClient;
using test::FaultyTovClient;
using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class DirRenameTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        create_mem_pools();
        // What the entry point wires for the daemon: the hooks and a task manager (not started;
        // these tests queue no tasks).
        install_file_handle_hooks();
        static TaskMgr mgr;
        g_task_mgr = &mgr;
    }
    void SetUp() override {
        g_tov_ops = &ops;                  // the cache's lookups go through the faulty wrapper too
        cfg._mount_mode = S_IFDIR | 0755;  // what directories without a mode of their own get
        set_rename_dir_tunables(-1, -1, -1, -1);
    }
    void TearDown() override {
        faulty.release_all();
        for (auto& inode : opened) inode->do_close(inode->fh());
        for (auto& inode : refs) cache.unref(inode);
        cfg._rename_batch_size = 30000;
        set_rename_dir_tunables(-1, -1, -1, -1);
    }

    // A cache entry for key, as a lookup would leave it.
    TovfsInodePtr cached(const std::string& key) {
        int err = 0;
        auto inode = cache.ref(key, &err, false);
        EXPECT_TRUE(inode) << key << " err=" << err;
        if (inode) refs.push_back(inode);
        return inode;
    }
    void open(const TovfsInodePtr& inode) {
        ASSERT_EQ(inode->do_file_open(O_RDONLY, nullptr), 0);
        opened.push_back(inode);
    }
    void reset_counts() { store.reset_counts(); }
    // The user metadata of key's directory marker; empty when there is none.
    std::map<std::string, std::string> marker_meta(const std::string& key) {
        ObjectMetaData meta;
        bool is_dir = false, is_prefix = false;
        if (!ops.head_object(key, &meta, is_dir, is_prefix).ok() || !is_dir) return {};
        return meta.user_meta();
    }
    // The two engines that move a tree key by key.
    struct Engine {
        const char* name;
        std::function<int(const std::function<bool()>&)> run;  // renames s to d
    };
    std::vector<Engine> key_by_key_engines() {
        return {{"flat", [this](auto& stop) { return engine.rename_dir("s", "d", stop); }},
                {"level_by_level",
                 [this](auto& stop) { return engine.rename_dir_dfs("s", "d", stop); }}};
    }
    void clear_store() {
        for (const std::string& k : store_keys()) store.delete_object(k);
    }
    std::vector<std::string> store_keys() {
        ListResult all;
        EXPECT_EQ(store.list_objects("", 1000, "", nullptr, &all), 0);
        return all.keys;
    }

    FakeStoreScope scope;
    FakeTovClient& store = scope.client;
    FaultyTovClient faulty{store};
    TovOps ops{&faulty};
    InodeCache cache;
    TovRenameOps engine{ops, cache};
    std::vector<TovfsInodePtr> refs;
    std::vector<TovfsInodePtr> opened;
};

TEST_F(DirRenameTest, SameNameAndOwnSubtree) {
    store.add("a/f", "x");
    reset_counts();
    EXPECT_EQ(engine.rename_dir("a", "a", nullptr), 0);
    EXPECT_EQ(engine.rename_dir("a", "a/", nullptr), 0);
    EXPECT_EQ(engine.rename_dir("a", "a/b", nullptr), -EINVAL);
    EXPECT_EQ(engine.rename_dir("a/", "a/b/c", nullptr), -EINVAL);
    for (int op = 0; op < FakeTovClient::kOpCount; ++op) {
        EXPECT_EQ(store.count(static_cast<FakeTovClient::Op>(op)), 0) << op;
    }
    EXPECT_TRUE(store.exists("a/f"));
}

TEST_F(DirRenameTest, Destinations) {
    struct {
        const char* name;
        const char* existing;  // "" = nothing at the destination
        int expect;
    } cases[] = {
        {"missing_gets_a_marker", "", 0},
        {"empty_directory", "d/", 0},
        {"file_refused_before_anything_moves", "d", -ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store changes behind the cache between cases: what it kept of the last case's
        // names (fresh for meta_expires) must not answer for this one's.
        cache.trim_forgotten(0);
        store.add("s/f1", "1");
        store.add("s/f2", "2");
        if (*c.existing) store.add(c.existing, "");
        reset_counts();
        EXPECT_EQ(engine.rename_dir("s", "d", nullptr), c.expect);
        if (c.expect != 0) {
            EXPECT_EQ(store.count(FakeTovClient::kRename), 0);
            EXPECT_TRUE(store.exists("s/f1"));
            EXPECT_TRUE(store.exists("d"));
            ASSERT_EQ(store.delete_object("d"), 0);
        } else {
            EXPECT_EQ(store.count(FakeTovClient::kRename), 2);
            EXPECT_TRUE(store.exists("d/f1") && store.exists("d/f2"));
            EXPECT_FALSE(store.exists("s/f1") || store.exists("s/f2"));
            ObjectMetaData meta;
            bool is_dir = false, is_prefix = false;
            ASSERT_TRUE(ops.head_object("d", &meta, is_dir, is_prefix).ok());
            EXPECT_TRUE(is_dir);
            // The destination's marker takes the attributes of the source, which has no marker
            // and so gives the directory defaults (mode 040777), with the record of the rename
            // and then without it.
            EXPECT_EQ(store.count(FakeTovClient::kPut), 2);
            EXPECT_EQ(meta.user_meta().at("tovfs-mode"), "16895");
            EXPECT_EQ(meta.user_meta().count(kRenameFromMeta), 0u);
            ASSERT_EQ(store.delete_object("d/f1"), 0);
            ASSERT_EQ(store.delete_object("d/f2"), 0);
            ASSERT_EQ(store.delete_object("d/"), 0);
        }
        ASSERT_EQ(store.object_count(), c.expect != 0 ? 2u : 0u);
        store.delete_object("s/f1");
        store.delete_object("s/f2");
    }
}

// Files, markers, nested and prefix-only directories: every object moves with one rename each,
// the source marker goes last, and the cached inodes follow their objects.
TEST_F(DirRenameTest, MovesEveryEntryAndReKeysTheCache) {
    const std::vector<std::string> objects = {"s/",      "s/f",     "s/m/",  "s/m/g",
                                              "s/m/n/h", "s/p/q/r", "s/p-x", "s/z/"};
    for (const auto& k : objects) store.add(k, k);
    store.add("sibling/f", "stays");
    auto dir = cached("s");
    auto file = cached("s/f");
    auto marked = cached("s/m");
    auto nested = cached("s/m/n");  // prefix-only inside a marked directory
    auto implicit = cached("s/p");
    auto implicit2 = cached("s/p/q");
    reset_counts();

    EXPECT_EQ(engine.rename_dir("s", "t", nullptr), 0);
    EXPECT_EQ(store.count(FakeTovClient::kRename), static_cast<int>(objects.size()) - 1);
    EXPECT_EQ(store.count(FakeTovClient::kGet), 0);
    EXPECT_EQ(store.count(FakeTovClient::kPut), 2);  // the destination marker, twice
    for (const auto& k : objects) {
        EXPECT_FALSE(store.exists(k)) << k;
        if (k == "s/") continue;
        std::string moved = "t/" + k.substr(2);
        std::string data;
        ASSERT_EQ(store.get_object(moved, 0, 100, &data), 0) << moved;
        EXPECT_EQ(data, k);
    }
    EXPECT_TRUE(store.exists("sibling/f"));
    struct {
        const char* key;
        TovfsInodePtr inode;
    } expect[] = {{"t", dir},        {"t/f", file},     {"t/m", marked},
                  {"t/m/n", nested}, {"t/p", implicit}, {"t/p/q", implicit2}};
    for (const auto& e : expect) {
        EXPECT_EQ(cache.get(e.key), e.inode) << e.key;
        EXPECT_EQ(e.inode->key(), e.key);
    }
    EXPECT_EQ(cache.get("s/p"), nullptr);
    EXPECT_EQ(cache.get("s/f"), nullptr);
}

// 2500 objects come in three pages; a queue limit below one page still moves everything.
TEST_F(DirRenameTest, PagesThroughLargeDirectories) {
    for (int i = 0; i < 2500; ++i) store.add("big/o" + std::to_string(10000 + i), "x");
    cfg._rename_batch_size = 1000;
    reset_counts();
    EXPECT_EQ(engine.rename_dir("big", "moved", nullptr), 0);
    EXPECT_EQ(store.count(FakeTovClient::kList), 3);
    EXPECT_EQ(store.count(FakeTovClient::kRename), 2500);
    EXPECT_EQ(store.object_count(), 2501u);  // and the destination marker
    EXPECT_TRUE(store.exists("moved/o12499"));
}

// Without any marker, the source directory exists only through its keys: nothing to delete at
// the end (a missing marker counts as deleted).
TEST_F(DirRenameTest, PrefixOnlySourceTwoLevelsDeep) {
    store.add("s/x/y/f", "f");
    auto top = cached("s");
    auto x = cached("s/x");
    auto y = cached("s/x/y");
    reset_counts();
    EXPECT_EQ(engine.rename_dir("s", "t", nullptr), 0);
    EXPECT_TRUE(store.exists("t/x/y/f"));
    EXPECT_EQ(cache.get("t"), top);
    EXPECT_EQ(cache.get("t/x"), x);
    EXPECT_EQ(cache.get("t/x/y"), y);
    EXPECT_EQ(store.count(FakeTovClient::kDelete), 1);
}

// An open file at a destination key: that pair is refused, the others of its batch move, and
// the rename ends with EBUSY.
TEST_F(DirRenameTest, OpenDestinationFailsTheRenameWithBusy) {
    store.add("s/a", "a");
    store.add("s/b", "b");
    store.add("t/b", "open");
    auto dst = cached("t/b");
    open(dst);
    EXPECT_EQ(engine.rename_dir("s", "t", nullptr), -EBUSY);
    EXPECT_TRUE(store.exists("t/a"));
    EXPECT_TRUE(store.exists("s/b"));
    std::string data;
    ASSERT_EQ(store.get_object("t/b", 0, 10, &data), 0);
    EXPECT_EQ(data, "open");
}

// An interrupt stops the batch in flight: every object is at exactly one of its keys, and the
// threads are gone when the call returns.
TEST_F(DirRenameTest, InterruptStopsWithinAPollPeriod) {
    constexpr int kObjects = 2000;
    for (int i = 0; i < kObjects; ++i) store.add("s/o" + std::to_string(i), "x");
    faulty.add_latency(FaultyTovClient::kRename, 2ms);
    std::atomic<bool> interrupted{false};
    std::thread signaller([&] {
        std::this_thread::sleep_for(150ms);
        interrupted = true;
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(engine.rename_dir("s", "t", [&] { return interrupted.load(); }), -EINTR);
    const int64_t elapsed = ms_since(t0);
    signaller.join();
    EXPECT_LT(elapsed, 150 + 3 * kRenameInterruptPollMs);
    int at_source = 0, at_destination = 0;
    for (int i = 0; i < kObjects; ++i) {
        const bool src = store.exists("s/o" + std::to_string(i));
        const bool dst = store.exists("t/o" + std::to_string(i));
        EXPECT_NE(src, dst) << i;
        at_source += src;
        at_destination += dst;
    }
    EXPECT_GT(at_destination, 0);
    EXPECT_GT(at_source, 0);

    // Running the rename again finishes the move.
    faulty.add_latency(FaultyTovClient::kRename, 0ms);
    EXPECT_EQ(engine.rename_dir("s", "t", nullptr), 0);
    for (int i = 0; i < kObjects; ++i) ASSERT_TRUE(store.exists("t/o" + std::to_string(i))) << i;
}

TEST_F(DirRenameTest, ListingFailureEndsWithIo) {
    store.add("s/a", "a");
    faulty.fail_next(FaultyTovClient::kList, -EACCES, 10);
    EXPECT_EQ(engine.rename_dir("s", "t", nullptr), -EIO);
    EXPECT_TRUE(store.exists("s/a"));
}

TEST_F(DirRenameTest, FastRenameChecksTheDestination) {
    struct {
        const char* name;
        const char* existing;
        int head_err;  // injected HEAD failure, 0 = none
        int expect;
        int renames;
    } cases[] = {
        {"missing", "", 0, 0, 1},
        {"existing_directory", "d/", 0, 0, 1},
        {"file", "d", 0, -ENOTDIR, 0},
        {"head_denied_goes_on", "", -EACCES, 0, 1},
        {"head_failure_is_returned", "", -EIO, -EIO, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.add("s/", "");
        store.add("s/f", "f");
        if (*c.existing) store.add(c.existing, "");
        auto child = cached("s/f");
        if (c.head_err) faulty.fail_next(FaultyTovClient::kHead, c.head_err, 1);
        reset_counts();
        EXPECT_EQ(engine.rename_nsdir_fast("s", "d"), c.expect);
        EXPECT_EQ(store.count(FakeTovClient::kRename), c.renames);
        if (c.expect == 0) {
            // One store rename; the cached children follow at once.
            EXPECT_EQ(cache.get("d/f"), child);
            EXPECT_EQ(child->key(), "d/f");
            EXPECT_TRUE(store.exists("d/"));
        } else {
            EXPECT_EQ(cache.get("s/f"), child);
        }
        for (const char* k : {"s/", "s/f", "d", "d/"}) store.delete_object(k);
        cache.remove_path("d/f", nullptr);
        cache.remove_path("s/f", nullptr);
    }
}

TEST_F(DirRenameTest, LevelByLevelMovesTheTree) {
    store.add("s/", "");
    store.add("s/f", "f");
    store.add("s/a/", "");
    store.add("s/a/g", "g");
    store.add("s/a/b/", "");
    store.add("s/a/b/h", "h");
    auto sub = cached("s/a");
    reset_counts();
    EXPECT_EQ(engine.rename_dir_dfs("s", "d", nullptr), 0);
    for (const char* k : {"d/f", "d/a/g", "d/a/b/h", "d/", "d/a/", "d/a/b/"}) {
        EXPECT_TRUE(store.exists(k)) << k;
    }
    for (const char* k : {"s/", "s/f", "s/a/", "s/a/g", "s/a/b/", "s/a/b/h"}) {
        EXPECT_FALSE(store.exists(k)) << k;
    }
    EXPECT_EQ(store.count(FakeTovClient::kRename), 3);
    EXPECT_EQ(cache.get("d/a"), sub);

    // An empty directory: the destination is made, the source deleted, nothing renamed.
    store.add("e/", "");
    reset_counts();
    EXPECT_EQ(engine.rename_dir_dfs("e", "e2", nullptr), 0);
    EXPECT_TRUE(store.exists("e2/"));
    EXPECT_FALSE(store.exists("e/"));
    EXPECT_EQ(store.count(FakeTovClient::kRename), 0);
}

// The store refuses to delete a source directory that is not empty yet (-EINVAL): the level is
// redone after back-offs doubling from 100 ms, within the per-level, per-rename and sleep limits.
TEST_F(DirRenameTest, LevelRedosAndTheirLimits) {
    struct {
        const char* name;
        int refusals;
        int sleep_override_ms;
        int preset_redos;
        int expect;
        int expect_redos;
        int64_t min_ms, max_ms;
    } cases[] = {
        {"two_redos_then_done", 2, -1, 0, 0, 2, 300, 700},
        {"budget_spent_first_redo_still_happens", 5, 0, 0, -EBUSY, 1, 100, 400},
        {"per_level_retries_spent", 5, -1, 0, -EBUSY, 2, 300, 700},
        {"whole_rename_redos_spent", 5, -1, kRenameDirMaxTotalRedo, -EBUSY, kRenameDirMaxTotalRedo,
         0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_rename_dir_tunables(-1, -1, -1, c.sleep_override_ms);
        store.add("s/", "");
        store.add("s/f", "f");
        faulty.fail_next(FaultyTovClient::kDelete, -EINVAL, c.refusals);
        RenameDirDfsCtx ctx;
        ctx.round = cache.begin_rename_round();
        ctx.retry_sleep_budget_ms = c.sleep_override_ms >= 0 ? c.sleep_override_ms : 30000;
        ctx.redo_count = c.preset_redos;
        const auto t0 = Clock::now();
        EXPECT_EQ(engine.rename_dir_dfs_level("s", "d", &ctx, nullptr), c.expect);
        const int64_t elapsed = ms_since(t0);
        EXPECT_EQ(ctx.redo_count, c.expect_redos);
        EXPECT_GE(elapsed, c.min_ms);
        EXPECT_LT(elapsed, c.max_ms);
        EXPECT_TRUE(store.exists("d/f"));
        faulty.fail_next(FaultyTovClient::kDelete, 0, 0);
        for (const char* k : {"s/", "d/", "d/f"}) store.delete_object(k);
    }
}

TEST_F(DirRenameTest, InterruptDuringBackOff) {
    set_rename_dir_tunables(-1, 5000, -1, -1);
    store.add("s/", "");
    faulty.fail_next(FaultyTovClient::kDelete, -EINVAL, 5);
    std::atomic<bool> interrupted{false};
    std::thread signaller([&] {
        std::this_thread::sleep_for(100ms);
        interrupted = true;
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(engine.rename_dir_dfs("s", "d", [&] { return interrupted.load(); }), -EINTR);
    EXPECT_LT(ms_since(t0), 100 + 2 * kRenameDirSleepSliceMs);
    signaller.join();
}

using Meta = std::map<std::string, std::string>;

// The moved directories keep their mode, owner, group and time: the source's marker gives them
// to the destination's, and every marker below keeps its own (moved with it on a flat bucket,
// written anew level by level). A marker without attributes of its own that is written anew
// gets its time.
TEST_F(DirRenameTest, DestinationKeepsTheAttributesOfTheSourceDirectories) {
    const Meta top = {{"tovfs-mode", "16832"},
                      {"tovfs-uid", "65534"},
                      {"tovfs-gid", "65533"},
                      {"tovfs-mtime", "1600000000"}};
    const Meta sub = {{"tovfs-mode", "16841"},
                      {"tovfs-uid", "7"},
                      {"tovfs-gid", "8"},
                      {"tovfs-mtime", "1600000001"}};
    for (const Engine& e : key_by_key_engines()) {
        SCOPED_TRACE(e.name);
        store.add("s/", "", top);
        store.add("s/sub/", "", sub);
        store.add("s/bare/", "");
        store.add("s/sub/f", "f");
        store.add("s/g", "g");
        ASSERT_EQ(e.run(nullptr), 0);
        EXPECT_EQ(marker_meta("d"), top);
        EXPECT_EQ(marker_meta("d/sub"), sub);
        const Meta bare = std::string(e.name) == "flat" ? Meta{} : Meta{{"tovfs-mtime", "1700000000"}};
        EXPECT_EQ(marker_meta("d/bare"), bare);
        EXPECT_TRUE(store.exists("d/sub/f") && store.exists("d/g"));
        EXPECT_FALSE(store.exists("s/"));
        clear_store();
    }
}

// The destination records the unfinished rename before the first object moves; a rename that
// stops half way leaves the record, the same rename then continues into the partly filled
// destination, and the record goes when the move completes.
TEST_F(DirRenameTest, RecordOfAnUnfinishedRename) {
    const Meta attrs = {{"tovfs-mode", "16832"},
                        {"tovfs-uid", "65534"},
                        {"tovfs-gid", "65534"},
                        {"tovfs-mtime", "1600000000"}};
    Meta recorded = attrs;
    recorded[kRenameFromMeta] = "s";
    for (const Engine& e : key_by_key_engines()) {
        SCOPED_TRACE(e.name);
        store.add("s/", "", attrs);
        store.add("s/a", "a");
        store.add("s/b", "b");
        faulty.hold(FaultyTovClient::kRename, "s/a");
        auto run = std::async(std::launch::async, [&] { return e.run(nullptr); });
        ASSERT_TRUE(faulty.wait_held(FaultyTovClient::kRename, "s/a", 10s));
        EXPECT_EQ(marker_meta("d"), recorded);
        // The held rename fails, the other one moves its object.
        faulty.fail_next(FaultyTovClient::kRename, -EIO, 1);
        faulty.release_all();
        EXPECT_EQ(run.get(), -EIO);
        EXPECT_EQ(marker_meta("d"), recorded);
        EXPECT_TRUE(store.exists("s/") && store.exists("s/a") && store.exists("d/b"));

        bool resuming = false;
        ASSERT_EQ(engine.check_rename_dst("s", "d", &resuming), 0);
        EXPECT_TRUE(resuming);
        ASSERT_EQ(e.run(nullptr), 0);
        EXPECT_EQ(marker_meta("d"), attrs);
        EXPECT_EQ(store_keys(), (std::vector<std::string>{"d/", "d/a", "d/b"}));
        // Finished: the same rename of a new source is refused again.
        store.add("s/c", "c");
        EXPECT_EQ(engine.check_rename_dst("s", "d", &resuming), -ENOTEMPTY);
        clear_store();
    }
}

// A record that cannot be written fails the rename before anything moves.
TEST_F(DirRenameTest, RenameWhoseRecordCannotBeWrittenMovesNothing) {
    for (const Engine& e : key_by_key_engines()) {
        SCOPED_TRACE(e.name);
        store.add("s/a", "a");
        faulty.fail_next(FaultyTovClient::kPut, -EIO, 1);
        reset_counts();
        EXPECT_EQ(e.run(nullptr), -EIO);
        EXPECT_EQ(store.count(FakeTovClient::kRename), 0);
        EXPECT_EQ(store_keys(), std::vector<std::string>{"s/a"});
        clear_store();
    }
}

// The one store rename of a directory was carried out and its answer lost: the repeat answers
// 404. Source gone and destination there is a success; anything else stays a failure.
TEST_F(DirRenameTest, FastRenameWhoseAnswerWasLost) {
    struct {
        const char* name;
        std::vector<std::string> objects;  // what the store holds when the repeat comes
        int expect;
    } cases[] = {
        {"carried_out", {"d/", "d/f"}, 0},
        {"nothing_anywhere", {}, -ENOENT},
        {"destination_missing", {"e/f"}, -ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.add("s/", "");
        store.add("s/f", "f");
        auto child = cached("s/f");
        clear_store();
        for (const auto& k : c.objects) store.add(k, "");
        EXPECT_EQ(engine.rename_nsdir_fast("s", "d"), c.expect);
        EXPECT_EQ(cache.get(c.expect == 0 ? "d/f" : "s/f"), child);
        clear_store();
        cache.remove_path("d/f", nullptr);
        cache.remove_path("s/f", nullptr);
    }
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
