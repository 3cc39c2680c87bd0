// TovfsFlock and TovfsFileHandleExt: flock(2) semantics between owners of one inode, blocking
// requests woken by unlocks, and the lock dropped when an open file goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "data/file_handle_ext.h"
#include "meta/inode_cache.h"
#include "meta/tovfs_flock.h"
#include "support/fake_tov_client.h"

namespace zarvo::tov::tovfs2 {
namespace {

using namespace std::chrono_literals;

// One flock call by owner with cmd, then the expected return value and the table-wide shared and
// exclusive counts right after it.
struct Step {
    uint64_t owner;
    int cmd;
    bool want;
    int want_shared;
    int want_exclusive;
};

// The name becomes the test's suffix, and the steps run in order against one fresh table.
struct FlockCase {
    const char* name;
    std::vector<Step> steps;
};

class FlockSequenceTest : public ::testing::TestWithParam<FlockCase> {};

// Counts are checked after every step, so a call that returns the right value but leaves a stale
// holder still fails; the trace numbers steps from 0.
TEST_P(FlockSequenceTest, GrantsAndCounts) {
    TovfsFlock table;
    int i = 0;
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "step " << i++);
        EXPECT_EQ(table.flock(s.owner, s.cmd), s.want);
        EXPECT_EQ(table.shared_count(), s.want_shared);
        EXPECT_EQ(table.exclusive_count(), s.want_exclusive);
    }
}

// LOCK_NB is combined by OR, so SH | NB is a non-blocking shared request.
constexpr int SH = LOCK_SH, EX = LOCK_EX, NB = LOCK_NB, UN = LOCK_UN;

INSTANTIATE_TEST_SUITE_P(
    Sequences, FlockSequenceTest,
    ::testing::Values(
        FlockCase{"SharedLocksCoexistExclusiveRefused",
                  {{1, SH, true, 1, 0}, {2, SH | NB, true, 2, 0}, {3, EX | NB, false, 2, 0}}},
        FlockCase{"ExclusiveRefusesEveryOtherOwner",
                  {{1, EX, true, 0, 1},
                   {2, SH | NB, false, 0, 1},
                   {2, EX | NB, false, 0, 1},
                   {1, UN, true, 0, 0},
                   {2, EX | NB, true, 0, 1}}},
        FlockCase{"RepeatingHeldLockChangesNothing",
                  {{1, SH, true, 1, 0}, {1, SH, true, 1, 0}, {1, SH | NB, true, 1, 0}}},
        FlockCase{"ConversionAloneSucceedsBothWays",
                  {{1, SH, true, 1, 0}, {1, EX | NB, true, 0, 1}, {1, SH | NB, true, 1, 0}}},
        // The shared lock is given up before the exclusive one is tried, so a refused
        // conversion leaves the owner with nothing.
        FlockCase{"RefusedConversionHoldsNothing",
                  {{1, SH, true, 1, 0},
                   {2, SH, true, 2, 0},
                   {1, EX | NB, false, 1, 0},
                   {2, UN, true, 0, 0},
                   {3, EX | NB, true, 0, 1}}},
        FlockCase{"UnlockWithoutLockSucceeds", {{1, UN, true, 0, 0}, {1, UN, true, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// True if the call is still blocked after 100ms, which shows that it waited without proving it
// will wait forever.
bool still_waiting(std::future<bool>& f) {
    return f.wait_for(100ms) == std::future_status::timeout;
}

// With two shared holders, the blocked exclusive request must stay blocked after the first unlock
// and be granted only after the second.
TEST(FlockTest, ExclusiveWaitsUntilEverySharedHolderUnlocks) {
    TovfsFlock table;
    ASSERT_TRUE(table.flock(1, LOCK_SH));
    ASSERT_TRUE(table.flock(2, LOCK_SH));
    // launch::async runs the blocking call on its own thread; the lambda captures the table by
    // reference, and the future's destructor waits for that thread.
    auto waiter = std::async(std::launch::async, [&] { return table.flock(3, LOCK_EX); });
    EXPECT_TRUE(still_waiting(waiter));
    table.flock(1, LOCK_UN);
    EXPECT_TRUE(still_waiting(waiter));
    table.flock(2, LOCK_UN);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(table.exclusive_count(), 1);
    EXPECT_EQ(table.shared_count(), 0);
}

// A waiter whose caller went away (an interrupted request) stops waiting without the lock, so
// it neither holds a FUSE worker for good nor takes the lock later for nobody.
TEST(FlockTest, WaiterGivesUpWhenItsCallerIsGone) {
    TovfsFlock table;
    ASSERT_TRUE(table.flock(1, LOCK_EX));
    std::atomic<bool> gone{false};
    // The third argument is polled while waiting; once it returns true, flock returns false
    // without the lock.
    auto waiter = std::async(std::launch::async,
                             [&] { return table.flock(2, LOCK_EX, [&] { return gone.load(); }); });
    EXPECT_TRUE(still_waiting(waiter));
    gone = true;
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    table.flock(1, LOCK_UN);
    EXPECT_EQ(table.exclusive_count(), 0);
    // Owner 3 gets the lock without blocking, which shows owner 2 did not take it on its way out.
    EXPECT_TRUE(table.flock(3, LOCK_EX | LOCK_NB));
}

class FileHandleExtLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store.add("dir/f", "data");
        int err = 0;
        // err receives the failure code, which is printed if the ref fails.
        inode = g_inode_cache.ref("dir/f", &err, true);
        ASSERT_TRUE(inode) << err;
    }
    void TearDown() override {
        // Balances the ref taken in SetUp; inode is null if SetUp failed or the test already
        // dropped it.
        if (inode) g_inode_cache.unref(inode->ino(), 1);
    }

    // Declared before store, which binds to scope.client, because members are initialised in
    // declaration order.
    test::FakeStoreScope scope;
    test::FakeTovClient& store = scope.client;
    TovfsInodePtr inode;
};

TEST_F(FileHandleExtLockTest, ReleasingAnOpenFileWakesTheNextLocker) {
    // Kept in a unique_ptr so the test can destroy it while the other handle waits; two handles on
    // one inode are two owners.
    auto first = std::make_unique<TovfsFileHandleExt>(inode->ino(), nullptr);
    TovfsFileHandleExt second(inode->ino(), nullptr);
    ASSERT_TRUE(first->flock(LOCK_EX));
    EXPECT_FALSE(second.flock(LOCK_EX | LOCK_NB));

    auto waiter = std::async(std::launch::async, [&] { return second.flock(LOCK_EX); });
    EXPECT_TRUE(still_waiting(waiter));
    first.reset();  // the open file is released without LOCK_UN
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    // A count of 1 means the waiter holds the lock and the destroyed handle's lock is gone.
    EXPECT_EQ(inode->flock().exclusive_count(), 1);
}

TEST_F(FileHandleExtLockTest, InodeGoneRefusesAndReleaseIsHarmless) {
    auto ext = std::make_unique<TovfsFileHandleExt>(inode->ino(), nullptr);
    ASSERT_TRUE(ext->flock(LOCK_SH));
    // This drops the only ref, so the handle's later flock finds no inode and refuses.
    g_inode_cache.unref(inode->ino(), 1);
    EXPECT_FALSE(ext->flock(LOCK_EX));
    ext.reset();
    // Cleared so that TearDown does not unref a second time.
    inode.reset();
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
