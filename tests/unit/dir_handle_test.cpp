// TovfsDirHandle: paging, offsets, skipped names, errors and the directory listing cache; and the
// negative-lookup shortcut of Fs::do_lookup that relies on it.
#include <gtest/gtest.h>

#include <atomic>

#include "config/cfg.h"
#include "fuse/fs.h"
#include "meta/inode_cache.h"
#include "meta/tovfs_dir_handle.h"
#include "support/cfg_restore.h"
#include "support/fake_tov_client.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::FakeStoreScope;
using test::FakeTovClient;

// g_inode_cache lives for the whole test program: each test works below its own directory.
std::string unique_dir(const char* tag) {
    static std::atomic<int> n{0};
    return std::string(tag) + std::to_string(n++);
}

struct Listed {
    std::vector<std::string> names;
    std::vector<mode_t> types;
    int rc = 0;
};

Listed list_all(TovfsDirHandle& h, const std::string& dir) {
    Listed out;
    for (int64_t off = 0;; ++off) {
        std::string name;
        struct stat st {};
        int rc = h.read_dir(dir, off, name, st, true);
        if (rc != 0) {
            out.rc = rc;
            return out;
        }
        out.names.push_back(name);
        out.types.push_back(st.st_mode & S_IFMT);
    }
}

TEST(DirHandleTest, PagesThroughALargeDirectoryWithoutGaps) {
    FakeStoreScope scope;
    const std::string dir = unique_dir("big");
    scope.client.add(dir + "/", "");  // its own marker takes a place in the first page
    char name[16];
    for (int i = 0; i < 2500; ++i) {
        snprintf(name, sizeof name, "f%05d", i);
        scope.client.add(dir + "/" + name, "x");
    }
    TovfsDirHandle h;
    Listed l = list_all(h, dir);
    EXPECT_EQ(l.rc, TovfsDirHandle::kEndOfDir);
    ASSERT_EQ(l.names.size(), 2500u);
    for (int i = 0; i < 2500; ++i) {
        snprintf(name, sizeof name, "f%05d", i);
        ASSERT_EQ(l.names[i], name);
    }
    EXPECT_EQ(scope.client.count(FakeTovClient::kList), 3);
}

// A name that is both an object and a directory ("a" and "a/child") is listed once, as the
// object the lookup resolves it to, also when the two fall on different pages.
TEST(DirHandleTest, NameThatIsBothObjectAndDirectoryIsListedOnce) {
    FakeStoreScope scope;
    const std::string dir = unique_dir("both");
    scope.client.add(dir + "/a", "obj");
    scope.client.add(dir + "/a/child", "c");
    scope.client.add(dir + "/a.txt", "t");
    scope.client.add(dir + "/b/x", "x");
    char name[16];
    // 1000 names between "z" and "z/": the directory comes on the next page.
    scope.client.add(dir + "/z", "obj");
    for (int i = 0; i < 1000; ++i) {
        snprintf(name, sizeof name, "z-%04d", i);
        scope.client.add(dir + "/" + name, "x");
    }
    scope.client.add(dir + "/z/child", "c");
    TovfsDirHandle h;
    Listed l = list_all(h, dir);
    EXPECT_EQ(l.rc, TovfsDirHandle::kEndOfDir);
    ASSERT_EQ(l.names.size(), 4u + 1000u);
    int a = 0, z = 0, b = 0;
    for (size_t i = 0; i < l.names.size(); ++i) {
        if (l.names[i] == "a") {
            ++a;
            EXPECT_EQ(l.types[i], static_cast<mode_t>(S_IFREG));
        }
        if (l.names[i] == "z") {
            ++z;
            EXPECT_EQ(l.types[i], static_cast<mode_t>(S_IFREG));
        }
        if (l.names[i] == "b") ++b;
    }
    EXPECT_EQ(a, 1);
    EXPECT_EQ(z, 1);
    EXPECT_EQ(b, 1);
}

TEST(DirHandleTest, EntriesOfAMixedDirectory) {
    FakeStoreScope scope;
    const std::string dir = unique_dir("mix");
    scope.client.add(dir + "/", "");               // the directory's own marker
    scope.client.add(dir + "/a file", "1");        // space in the name
    scope.client.add(dir + "/dé", "22");           // UTF-8
    scope.client.add(dir + "/marked/", "");        // sub-directory with marker
    scope.client.add(dir + "/prefixonly/x", "3");  // sub-directory without marker
    scope.client.add(dir + "//double", "4");       // no valid name
    scope.client.add(dir + "/..", "5");            // no valid name
    TovfsDirHandle h;
    Listed l = list_all(h, dir);
    EXPECT_EQ(l.rc, TovfsDirHandle::kEndOfDir);
    EXPECT_EQ(l.names, (std::vector<std::string>{"marked", "prefixonly", "a file", "dé"}));
    EXPECT_EQ(l.types, (std::vector<mode_t>{S_IFDIR, S_IFDIR, S_IFREG, S_IFREG}));
}

TEST(DirHandleTest, EmptyDirectoryEndsAtOnce) {
    FakeStoreScope scope;
    const std::string dir = unique_dir("empty");
    scope.client.add(dir + "/", "");
    TovfsDirHandle h;
    Listed l = list_all(h, dir);
    EXPECT_TRUE(l.names.empty());
    EXPECT_EQ(l.rc, TovfsDirHandle::kEndOfDir);
    EXPECT_EQ(scope.client.count(FakeTovClient::kList), 1);
}

TEST(DirHandleTest, OffsetsInsideTheWindowRepeatAndBelowItFail) {
    FakeStoreScope scope;
    const std::string dir = unique_dir("win");
    for (const char* n : {"a", "b", "c"}) scope.client.add(dir + "/" + n, "x");
    TovfsDirHandle h;
    std::string name;
    struct stat st;
    ASSERT_EQ(h.read_dir(dir, 0, name, st, true), 0);
    ASSERT_EQ(h.read_dir(dir, 1, name, st, false), 0);
    EXPECT_EQ(name, "b");
    // The kernel asks again from 1: still buffered.
    ASSERT_EQ(h.read_dir(dir, 1, name, st, true), 0);
    EXPECT_EQ(name, "b");
    EXPECT_EQ(h.read_dir(dir, 0, name, st, true), -EINVAL);
    EXPECT_EQ(h.read_dir(dir, 5, name, st, true), -EINVAL);
    EXPECT_EQ(scope.client.count(FakeTovClient::kList), 1);
}

TEST(DirHandleTest, FailedPageIsRetriedOnTheNextCall) {
    FakeStoreScope scope;
    const std::string dir = unique_dir("retry");
    scope.client.add(dir + "/a", "x");
    scope.client.fail(FakeTovClient::kList, -EACCES);
    TovfsDirHandle h;
    std::string name;
    struct stat st;
    EXPECT_EQ(h.read_dir(dir, 0, name, st, true), -EIO);
    ASSERT_EQ(h.read_dir(dir, 0, name, st, true), 0);
    EXPECT_EQ(name, "a");
}

// After a complete listing with the directory cache on, a missing name needs no HEAD; a disabled
// cache, or a child the cache let go (beyond the names it keeps once the kernel forgot them),
// sends lookups to the store again. A child the kernel forgot is still known.
TEST(DirHandleTest, CompleteListingAnswersMissingNamesWithoutTheStore) {
    struct Case {
        const char* name;
        int dir_expires;
        bool forget_child;
        int64_t forgotten_max;
        int want_heads;
    } cases[] = {{"CacheOn", 10, false, 100, 0},
                 {"CacheOff", 0, false, 100, 1},
                 {"ChildForgotten", 10, true, 100, 0},
                 {"ChildLetGo", 10, true, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStoreScope scope;
        test::CfgRestore restore{cfg._meta_forgotten_max};
        cfg._meta_forgotten_max = c.forgotten_max;
        cfg._bucket_prefix.clear();
        cfg._dir_expires = c.dir_expires;
        cfg._meta_expires = 60;
        const std::string dir = unique_dir("neg");
        scope.client.add(dir + "/", "");
        scope.client.add(dir + "/present", "x");

        fuse_entry_param e{};
        ASSERT_EQ(Fs::do_lookup(dir, e, OP_LOOKUP), 0);
        TovfsDirHandle h;
        std::string name;
        struct stat st;
        ASSERT_EQ(h.read_dir(dir, 0, name, st, true), 0);
        // What readdirplus does with each entry it hands out.
        auto child = g_inode_cache.ref_from_read_dir(dir + "/" + name, st,
                                                     TovfsInode::Clock::now(), nullptr);
        ASSERT_TRUE(child);
        ASSERT_EQ(h.read_dir(dir, 1, name, st, false), TovfsDirHandle::kEndOfDir);
        if (c.forget_child) Fs::do_forget(child->ino(), 1);

        scope.client.reset_counts();
        EXPECT_EQ(Fs::do_lookup(dir + "/missing", e, OP_LOOKUP), -ENOENT);
        EXPECT_EQ(scope.client.count(FakeTovClient::kHead), c.want_heads);
    }
}

// All pages fetched but not every entry handed out: the listing must not answer for the names
// still buffered.
TEST(DirHandleTest, ListingNotFullyHandedOutLeavesLookupsToTheStore) {
    FakeStoreScope scope;
    cfg._bucket_prefix.clear();
    cfg._dir_expires = 10;
    const std::string dir = unique_dir("partial");
    scope.client.add(dir + "/", "");
    scope.client.add(dir + "/a", "x");
    scope.client.add(dir + "/b", "x");
    fuse_entry_param e{};
    ASSERT_EQ(Fs::do_lookup(dir, e, OP_LOOKUP), 0);
    TovfsDirHandle h;
    std::string name;
    struct stat st;
    ASSERT_EQ(h.read_dir(dir, 0, name, st, true), 0);
    ASSERT_TRUE(
        g_inode_cache.ref_from_read_dir(dir + "/a", st, TovfsInode::Clock::now(), nullptr));
    EXPECT_EQ(Fs::do_lookup(dir + "/b", e, OP_LOOKUP), 0);
}

TEST(FsPathTest, KeysOfNames) {
    FakeStoreScope scope;
    struct Case {
        const char* prefix;
        const char* name;
        const char* want;
    } cases[] = {{"", "a", "a"},
                 {"data", "a", "data/a"},
                 {"data/", "a", "data/a"},
                 {"data", "dir/", "data/dir"},
                 {"", "/", "/"}};
    for (const auto& c : cases) {
        cfg._bucket_prefix = c.prefix;
        EXPECT_EQ(tovfs_make_real_path(kRootIno, c.name), c.want) << c.prefix << " " << c.name;
    }
    cfg._bucket_prefix = "data/";
    EXPECT_EQ(tovfs_get_real_path(kRootIno), "data");
    EXPECT_EQ(tovfs_get_real_path(999999), "data");  // unknown numbers resolve to the root
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
