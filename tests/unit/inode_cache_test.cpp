// InodeCache: numbering, references, fetching with HEAD, listings, unlink, the key index and
// the names it keeps after the kernel forgot them.
#include "meta/inode_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <functional>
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

// The kernel forgets an inode whenever it likes (within milliseconds for an entry whose timeout
// is 0). What the cache knew stays: the name comes back with its number and its attributes, and
// needs no request, whichever request brings it back, until the attributes expire.
TEST_F(InodeCacheTest, AttributesOutliveTheKernelsForget) {
    test::CfgRestore restore{cfg._meta_expires, cfg._meta_forgotten_max};
    cfg._meta_expires = 60;
    cfg._meta_forgotten_max = 100;
    store.add("k/f", "hello", {{"tovfs-mode", "0100640"}, {"tovfs-uid", "77"}});
    store.add("k/d/", "", {{"tovfs-mode", "0750"}});
    struct Way {
        const char* name;
        std::function<TovfsInodePtr(const std::string&, const struct stat&)> ref;
    } ways[] = {
        {"lookup", [&](const std::string& k, const struct stat&) { return cache.ref_cache(k).first; }},
        {"namespace",
         [&](const std::string& k, const struct stat&) {
             int err = 0;
             return cache.ref(k, &err, true);
         }},
        {"listing",
         [&](const std::string& k, const struct stat& st) {
             return cache.ref_from_read_dir(k, st, TovfsInode::Clock::now(), nullptr);
         }},
        {"create",
         [&](const std::string& k, const struct stat&) {
             int err = 0;
             return cache.ref_create(k, S_IFREG | 0644, 0, 0, err);
         }},
    };
    for (const auto& way : ways) {
        for (const char* key : {"k/f", "k/d"}) {
            SCOPED_TRACE(std::string(way.name) + " " + key);
            int err = 0;
            auto first = cache.ref(key, &err, true);
            ASSERT_TRUE(first);
            struct stat was;
            first->stat(&was);
            cache.unref(first);
            first.reset();
            EXPECT_FALSE(cache.is_valid(was.st_ino));
            EXPECT_EQ(cache.get(key), nullptr);
            const size_t kept = cache.forgotten_count();
            EXPECT_GE(kept, 1u);

            store.reset_counts();
            auto back = way.ref(key, was);
            ASSERT_TRUE(back);
            struct stat now;
            back->stat(&now);
            EXPECT_EQ(now.st_ino, was.st_ino);
            EXPECT_EQ(now.st_mode, was.st_mode);
            EXPECT_EQ(now.st_size, was.st_size);
            EXPECT_EQ(now.st_uid, was.st_uid);
            EXPECT_EQ(now.st_mtime, was.st_mtime);
            EXPECT_EQ(store.count(FakeTovClient::kHead), 0);
            EXPECT_EQ(store.count(FakeTovClient::kList), 0);
            EXPECT_EQ(cache.forgotten_count(), kept - 1);
            EXPECT_EQ(cache.get(key), back);
            cache.unref(back);
        }
    }
}

// Expired attributes of a forgotten name are asked for again, by a HEAD as for any cached
// entry; the number stays while the object does, and a name whose object went is let go.
TEST_F(InodeCacheTest, ExpiredForgottenNameIsAskedAgain) {
    test::CfgRestore restore{cfg._meta_expires, cfg._meta_forgotten_max};
    cfg._meta_expires = 0;
    cfg._meta_forgotten_max = 100;
    store.add("e", "one");
    int err = 0;
    auto first = cache.ref("e", &err, true);
    ASSERT_TRUE(first);
    const uint64_t ino = first->ino();
    cache.unref(first);
    first.reset();

    store.add("e", "three");
    store.reset_counts();
    auto [back, rc] = cache.ref_cache("e");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ino(), ino);
    struct stat st;
    back->stat(&st);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(store.count(FakeTovClient::kHead), 1);
    cache.unref(back);
    back.reset();

    ASSERT_EQ(store.delete_object("e"), 0);
    auto [gone, grc] = cache.ref_cache("e");
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(grc, -ENOENT);
    EXPECT_EQ(cache.forgotten_count(), 0u);
    EXPECT_EQ(cache.ino_count(), 0u);
}

// At most meta_forgotten_max names are kept; the least recently forgotten goes first, and with
// it the completeness of its directory's listing, which the directory cache answers missing
// names from.
TEST_F(InodeCacheTest, ForgottenNamesAreBoundedOldestFirst) {
    test::CfgRestore restore{cfg._meta_expires, cfg._meta_forgotten_max, cfg._dir_expires};
    cfg._meta_expires = 60;
    cfg._dir_expires = 60;
    cfg._meta_forgotten_max = 2;
    store.add("b/", "");
    int err = 0;
    auto dir = cache.ref("b", &err, true);
    ASSERT_TRUE(dir);
    dir->update_dir_cache_expire_time(TovfsInode::Clock::now());
    std::map<std::string, uint64_t> numbers;
    for (const char* key : {"b/1", "b/2", "b/3"}) {
        store.add(key, "x");
        auto inode = cache.ref(key, &err, true);
        ASSERT_TRUE(inode);
        numbers[key] = inode->ino();
        cache.unref(inode);
        // Names kept: the listing still tells every name of the directory.
        if (std::string(key) != "b/3") {
            EXPECT_FALSE(dir->dir_cache_is_expired()) << key;
        }
    }
    EXPECT_EQ(cache.forgotten_count(), 2u);
    EXPECT_TRUE(dir->dir_cache_is_expired());

    store.reset_counts();
    for (const char* key : {"b/2", "b/3"}) {
        auto [inode, rc] = cache.ref_cache(key);
        ASSERT_TRUE(inode) << key;
        EXPECT_EQ(inode->ino(), numbers[key]) << key;
        cache.unref(inode);
    }
    EXPECT_EQ(store.count(FakeTovClient::kHead), 0);
    auto [first, rc] = cache.ref_cache("b/1");
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(rc, 0);

    cache.trim_forgotten(0);
    EXPECT_EQ(cache.forgotten_count(), 0u);
    cache.unref(dir);
}

// A directory the kernel forgot keeps the completeness of its listing with its other attributes,
// until a name of it is let go while the directory is forgotten.
TEST_F(InodeCacheTest, ForgottenDirectoryKeepsItsCompleteListing) {
    test::CfgRestore restore{cfg._meta_expires, cfg._meta_forgotten_max, cfg._dir_expires};
    cfg._meta_expires = 60;
    cfg._dir_expires = 60;
    cfg._meta_forgotten_max = 2;
    store.add("d/", "");
    store.add("d/1", "x");
    int err = 0;
    auto dir = cache.ref("d", &err, true);
    ASSERT_TRUE(dir);
    dir->update_dir_cache_expire_time(TovfsInode::Clock::now());
    auto child = cache.ref("d/1", &err, true);
    ASSERT_TRUE(child);
    cache.unref(dir);
    dir.reset();
    auto [again, rc] = cache.ref_cache("d");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->dir_cache_is_expired());

    // The child goes beyond the bound of two kept names while its directory is forgotten.
    cache.unref(child);
    cache.unref(again);
    store.add("e", "x");
    auto other = cache.ref("e", &err, true);
    ASSERT_TRUE(other);
    cache.unref(other);
    EXPECT_EQ(cache.forgotten_count(), 2u);
    auto [back, rc2] = cache.ref_cache("d");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->dir_cache_is_expired());
    cache.unref(back);
    cache.trim_forgotten(0);
}

// Only a name whose object is still there under that name is kept: not one removed or replaced
// here, nor a new file whose object was never stored, nor anything when the bound is 0.
TEST_F(InodeCacheTest, WhatIsNotKept) {
    test::CfgRestore restore{cfg._meta_expires, cfg._meta_forgotten_max};
    cfg._meta_expires = 60;
    struct Case {
        const char* name;
        int64_t bound;
        std::function<TovfsInodePtr(const std::string&)> setup;  // returns the inode to forget
    } cases[] = {
        {"unlinked", 10,
         [&](const std::string& k) {
             int err = 0;
             auto inode = cache.ref(k, &err, true);
             EXPECT_EQ(cache.unlink(k), 0);
             return inode;
         }},
        {"replaced", 10,
         [&](const std::string& k) {
             int err = 0;
             auto inode = cache.ref(k, &err, true);
             cache.remove_path(k, inode.get());
             return inode;
         }},
        {"never stored", 10,
         [&](const std::string& k) {
             int err = 0;
             return cache.ref_create(k + "-new", S_IFREG | 0644, 0, 0, err);
         }},
        {"no room", 0,
         [&](const std::string& k) {
             int err = 0;
             return cache.ref(k, &err, true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg._meta_forgotten_max = c.bound;
        const std::string key = std::string("n/") + c.name;
        store.add(key, "x");
        auto inode = c.setup(key);
        ASSERT_TRUE(inode);
        cache.unref(inode);
        EXPECT_EQ(cache.forgotten_count(), 0u);
        EXPECT_EQ(cache.ino_count(), 0u);
    }
}

// rename(2) keeps the number, also of a name the kernel had forgotten, and of the forgotten
// names below a renamed directory, whether the batches of its objects or the directory's own
// re-keying moves them; a forgotten name a rename replaces goes.
TEST_F(InodeCacheTest, RenamesCarryForgottenNames) {
    test::CfgRestore restore{cfg._meta_expires, cfg._meta_forgotten_max};
    cfg._meta_expires = 60;
    cfg._meta_forgotten_max = 100;
    int err = 0;
    auto forgotten = [&](const std::string& key) {
        store.add(key, "data");
        auto inode = cache.ref(key, &err, true);
        EXPECT_TRUE(inode) << key;
        const uint64_t ino = inode ? inode->ino() : 0;
        cache.unref(inode);
        return ino;
    };
    const uint64_t file = forgotten("r/a");
    forgotten("r/b");  // replaced by the rename
    ASSERT_EQ(cache.rename_file("r/a", "r/b"), 0);
    const uint64_t child = forgotten("s/x");
    const uint64_t inner = forgotten("s/y/z");
    // The batch moves s/x first, then the directory's re-keying what is left below it.
    cache.commit_renames({RenamePair{"s/x", "t/x", 0}}, 0);
    ASSERT_EQ(store.rename_object("s/x", "t/x"), 0);
    ASSERT_EQ(store.rename_object("s/y/z", "t/y/z"), 0);
    cache.rename_dir("s", "t", true, 0);
    const uint64_t pair = forgotten("p/1");
    cache.commit_renames({RenamePair{"p/1", "q/1", 0}}, 0);
    ASSERT_EQ(store.rename_object("p/1", "q/1"), 0);

    store.reset_counts();
    struct Want {
        const char* key;
        uint64_t ino;
    } wants[] = {{"r/b", file}, {"t/x", child}, {"t/y/z", inner}, {"q/1", pair}};
    for (const auto& w : wants) {
        auto [inode, rc] = cache.ref_cache(w.key);
        ASSERT_TRUE(inode) << w.key;
        EXPECT_EQ(inode->ino(), w.ino) << w.key;
        cache.unref(inode);
    }
    EXPECT_EQ(store.count(FakeTovClient::kHead), 0);
    for (const char* gone : {"r/a", "s/x", "s/y/z", "p/1"}) {
        EXPECT_EQ(cache.ref_cache(gone).first, nullptr) << gone;
    }
}

// Kept names cost a few hundred bytes each, so that a million of them stay well below 512 MiB.
TEST_F(InodeCacheTest, ForgottenNamesCostAFewHundredBytesEach) {
    test::CfgRestore restore{cfg._meta_expires, cfg._meta_forgotten_max};
    cfg._meta_expires = 60;
    constexpr int kNames = 100000;
    cfg._meta_forgotten_max = kNames;
    char key[80];
    char etag[40];
    auto fill = [&] {
        for (int i = 0; i < kNames; ++i) {
            std::snprintf(key, sizeof key, "datasets/train/shard-%05d/part-%06d.parquet", i / 1000,
                          i);
            std::snprintf(etag, sizeof etag, "%08x%08x%08x%08x", i, i * 7, i * 13, i * 31);
            auto inode = cache.ref_from_read_dir(key, file_stat(1 + i), TovfsInode::Clock::now(),
                                                 nullptr, etag);
            cache.unref(inode);
        }
    };
    const size_t before = mallinfo2().uordblks;
    fill();
    const size_t after = mallinfo2().uordblks;
    ASSERT_EQ(cache.forgotten_count(), static_cast<size_t>(kNames));
    const double per_name = static_cast<double>(after - before) / kNames;
    RecordProperty("bytes_per_forgotten_name", std::to_string(per_name));
    EXPECT_LT(per_name, 400.0);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
