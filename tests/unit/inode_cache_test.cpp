// InodeCache: numbering, references, fetching with HEAD, listings, unlink and the key index.
#include "meta/inode_cache.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "config/cfg.h"
#include "support/cfg_restore.h"
#include "support/fake_tov_client.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::FakeStoreScope;
using test::FakeTovClient;

struct stat file_stat(off_t size) {
    struct stat st {};
    st.st_mode = S_IFREG | 0666;
    st.st_size = size;
    return st;
}

class InodeCacheTest : public ::testing::Test {
  protected:
    FakeStoreScope scope;
    FakeTovClient& store = scope.client;
    InodeCache cache;
};

TEST_F(InodeCacheTest, NumbersStartAtTwoAndAreNeverReused) {
    int err = 0;
    auto a = cache.ref_create("a", S_IFREG | 0644, 0, 0, err);
    auto b = cache.ref_create("b", S_IFREG | 0644, 0, 0, err);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ino(), 2u);
    EXPECT_EQ(b->ino(), 3u);
    cache.unref(a->ino(), 1);
    EXPECT_FALSE(cache.is_valid(2));
    auto again = cache.ref_create("a", S_IFREG | 0644, 0, 0, err);
    EXPECT_EQ(again->ino(), 4u);
    EXPECT_EQ(cache.key_of(2), "unknown");
    EXPECT_EQ(cache.key_of(4), "a");
}

TEST_F(InodeCacheTest, RefFetchesOnceThenServesFromCache) {
    cfg._meta_expires = 60;
    store.add("dir/f", "hello", {{"tovfs-mode", "0100640"}});
    int err = 0;
    auto first = cache.ref("dir/f", &err, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ref_count(), 1);
    auto second = cache.ref("dir/f", &err, true);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->ref_count(), 2);
    EXPECT_EQ(store.count(FakeTovClient::kHead), 1);
    auto [cached, cerr] = cache.ref_cache("dir/f");
    EXPECT_EQ(cached, first);
    EXPECT_EQ(cerr, 0);
    EXPECT_EQ(store.count(FakeTovClient::kHead), 1);
}

TEST_F(InodeCacheTest, RefFailuresReportTheStoreError) {
    struct Case {
        int injected;
        int want;
    } cases[] = {{0, -ENOENT}, {-EACCES, -EACCES}, {-EIO, -EIO}};
    for (const auto& c : cases) {
        if (c.injected) store.fail(FakeTovClient::kHead, c.injected);
        int err = 0;
        EXPECT_EQ(cache.ref("missing", &err, true), nullptr);
        EXPECT_EQ(err, c.want);
    }
    EXPECT_EQ(cache.ino_count(), 0u);
}

TEST_F(InodeCacheTest, PrefixOnlyDirectoryGetsDefaultDirectoryAttributes) {
    store.add("p/q/r", "x");
    int err = 0;
    auto dir = cache.ref("p/q", &err, true);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->is_dir());
    struct stat st;
    dir->stat(&st);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0777));
    EXPECT_EQ(dir->get_key(), "p/q/");
}

TEST_F(InodeCacheTest, ConcurrentRefOfOneKeyMakesOneInodeWithTwoReferences) {
    store.add("race", "x");
    std::latch both_heading(2);
    store.set_head_hook([&] { both_heading.arrive_and_wait(); });
    TovfsInodePtr got[2];
    std::thread t0([&] { got[0] = cache.ref("race", nullptr, true); });
    std::thread t1([&] { got[1] = cache.ref("race", nullptr, true); });
    t0.join();
    t1.join();
    ASSERT_TRUE(got[0] && got[1]);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0]->ref_count(), 2);
    EXPECT_EQ(store.count(FakeTovClient::kHead), 2);
    EXPECT_EQ(cache.ino_count(), 1u);
}

TEST_F(InodeCacheTest, RefCreate) {
    int err = 0;
    auto dir = cache.ref_create("newdir", S_IFDIR | 0755, 0, 0, err);
    EXPECT_EQ(dir, nullptr);
    EXPECT_EQ(err, -ENOENT);

    err = 0;
    auto file = cache.ref_create("newfile", S_IFREG | 0644, 0, 0, err);
    ASSERT_TRUE(file);
    EXPECT_EQ(err, -ENOENT);

    err = 0;
    auto same = cache.ref_create("newfile", S_IFREG | 0644, 0, 0, err);
    EXPECT_EQ(same, file);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(file->ref_count(), 2);
    EXPECT_EQ(store.count(FakeTovClient::kHead), 0);
}

// What the store just said spares asking again: a negative answer lets one creation of the
// name go without a check; an object stored below a directory keeps its attributes fresh.
TEST_F(InodeCacheTest, RecentAnswersSpareRequests) {
    test::CfgRestore restore{cfg._meta_expires, cfg._mount_mode};
    cfg._meta_expires = 1;
    cfg._mount_mode = S_IFDIR | 0755;
    int err = 0;
    EXPECT_FALSE(cache.ref("missing", &err, true));
    EXPECT_EQ(err, -ENOENT);
    EXPECT_TRUE(cache.absent_just_now("missing"));
    EXPECT_FALSE(cache.absent_just_now("missing"));  // one creation per answer
    EXPECT_FALSE(cache.absent_just_now("never-asked"));

    store.add("d/", "");
    auto dir = cache.ref("d", &err, true);
    ASSERT_TRUE(dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(dir->is_expired());
    cache.child_stored("d/new-file");
    EXPECT_FALSE(dir->is_expired());
    cache.unref(dir);
}

TEST_F(InodeCacheTest, RefNewDirAsksNothingAndKeepsACachedEntry) {
    test::CfgRestore restore{cfg._meta_expires};
    cfg._meta_expires = 60;
    auto dir = cache.ref_new_dir("made", S_IFDIR | 0750, 12, 34);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->is_dir());
    EXPECT_EQ(dir->get_key(), "made/");
    struct stat st;
    dir->stat(&st);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0750));
    EXPECT_EQ(st.st_uid, 12u);
    EXPECT_EQ(st.st_gid, 34u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_FALSE(dir->is_expired());
    EXPECT_EQ(cache.ref_new_dir("made", S_IFDIR | 0700, 0, 0), dir);
    EXPECT_EQ(dir->ref_count(), 2);
    EXPECT_EQ(store.count(FakeTovClient::kHead), 0);
    EXPECT_EQ(store.count(FakeTovClient::kList), 0);
}

TEST_F(InodeCacheTest, RefFromReadDirHeadsOnlyEmptyFiles) {
    struct Case {
        const char* key;
        struct stat st;
        int want_heads;
    };
    struct stat dir {};
    dir.st_mode = S_IFDIR | 0777;
    store.add("ls/empty", "", {{"tovfs-mode", "0100600"}});
    Case cases[] = {
        {"ls/big", file_stat(10), 0}, {"ls/sub", dir, 0}, {"ls/empty", file_stat(0), 1}};
    for (const auto& c : cases) {
        store.reset_counts();
        int err = 0;
        auto inode = cache.ref_from_read_dir(c.key, c.st, TovfsInode::Clock::now(), &err);
        ASSERT_TRUE(inode) << c.key;
        EXPECT_EQ(store.count(FakeTovClient::kHead), c.want_heads) << c.key;
    }
    // An empty listed file that vanished before its HEAD is skipped with -ENOENT.
    int err = 0;
    EXPECT_EQ(
        cache.ref_from_read_dir("ls/vanished", file_stat(0), TovfsInode::Clock::now(), &err),
        nullptr);
    EXPECT_EQ(err, -ENOENT);
}

TEST_F(InodeCacheTest, UnrefDropsAtZeroAndLeavesANewerOwnerOfThePath) {
    int err = 0;
    auto old_inode = cache.ref_create("f", S_IFREG | 0644, 0, 0, err);
    cache.ref_create("f", S_IFREG | 0644, 0, 0, err);
    cache.ref_create("f", S_IFREG | 0644, 0, 0, err);
    ASSERT_EQ(old_inode->ref_count(), 3);

    // The path now belongs to a newer inode (as after unlink and re-create).
    cache.remove_path("f", old_inode.get());
    auto newer = cache.ref_create("f", S_IFREG | 0644, 0, 0, err);
    ASSERT_NE(newer, old_inode);

    cache.unref(old_inode->ino(), 3);
    EXPECT_FALSE(cache.is_valid(old_inode->ino()));
    EXPECT_EQ(cache.get("f"), newer);
    EXPECT_TRUE(cache.is_valid(newer->ino()));

    cache.unref(newer->ino(), 1);
    EXPECT_EQ(cache.get("f"), nullptr);
    EXPECT_EQ(cache.ino_count(), 0u);
}

TEST_F(InodeCacheTest, DeleteInodeKeepsAReferencedInode) {
    int err = 0;
    auto inode = cache.ref_create("kept", S_IFREG | 0644, 0, 0, err);
    EXPECT_EQ(cache.delete_inode(inode->ino()), nullptr);
    EXPECT_TRUE(cache.is_valid(inode->ino()));
}

TEST_F(InodeCacheTest, UnlinkDropsKeyButKeepsNumber) {
    store.add("u", "data");
    int err = 0;
    auto inode = cache.ref("u", &err, true);
    ASSERT_TRUE(inode);
    EXPECT_EQ(cache.unlink("u"), 0);
    EXPECT_FALSE(store.exists("u"));
    EXPECT_EQ(cache.get("u"), nullptr);
    EXPECT_EQ(cache.get(inode->ino()), inode);
    EXPECT_TRUE(inode->is_deleted());
    EXPECT_EQ(cache.unlink("not-cached"), 0);
}

TEST_F(InodeCacheTest, FailedUnlinkRestoresTheKeyEntry) {
    store.add("v", "data");
    int err = 0;
    auto inode = cache.ref("v", &err, true);
    store.fail(FakeTovClient::kDelete, -EACCES);
    EXPECT_EQ(cache.unlink("v"), -EACCES);
    EXPECT_EQ(cache.get("v"), inode);
    EXPECT_TRUE(store.exists("v"));
}

TEST_F(InodeCacheTest, StaleCachedEntryWhoseObjectVanishedIsDropped) {
    cfg._meta_expires = 0;
    store.add("w", "data");
    int err = 0;
    auto inode = cache.ref("w", &err, true);
    ASSERT_TRUE(inode);
    ASSERT_EQ(store.delete_object("w"), 0);
    auto [got, rc] = cache.ref_cache("w");
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_EQ(cache.get("w"), nullptr);
    EXPECT_EQ(inode->ref_count(), 1);  // only the first reference is left

    auto [absent, arc] = cache.ref_cache("never");
    EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(arc, 0);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
