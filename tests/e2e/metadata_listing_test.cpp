// Listing and attributes through a mounted bucket: ls -l, stat and find over a tree with marker
// directories, prefix-only directories, an empty directory, odd names and a directory of 2500
// objects; stored and default modes, sizes and times; prefix and read-only mounts; the fixed
// answers of setattr, extended attributes and statfs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/mount_fixture.h"

namespace zarvo::tov::test {
namespace {

// Objects under big/; the large-directory test expects them in exactly three listing pages.
constexpr int kBigCount = 2500;
// A name with a space and one with non-ASCII letters, which must pass through listings, find and
// ls unchanged.
const std::string kUtf8Dir = "with space";
const std::string kUtf8Name = "ünïcödé ファイル.txt";

// All tests share one fixture and one bucket, filled once per suite. Each test mounts with its own
// options, and TearDown unmounts so the next test can mount again.
class MetadataListingTest : public ::testing::Test {
  protected:
    // Records the wall-clock window around the fill so that store-given times can be checked
    // against it. A failing ASSERT here returns from this function and leaves the fill unfinished.
    static void SetUpTestSuite() {
        s_fill_start = ::time(nullptr);
        s_fx = new MountFixture();
        ASSERT_TRUE(s_fx->emulator().ok()) << s_fx->emulator().error();
        // meta holds the tovfs-mode and tovfs-mtime values that a lookup reports. "420" is decimal
        // for 0644 and is expected back as 0644; "0100755" and "040750" carry the file-type bits
        // in octal. Keys ending in "/" are directory markers, while tree/prefixonly and
        // tree/prefixonly/deep exist only through leaf.txt.
        struct Obj {
            std::string key, data;
            std::map<std::string, std::string> meta;
        } objs[] = {
            {"tree/", "", {}},
            {"tree/hello.txt", "hello", {}},
            {"tree/script.sh", "#!/bin/sh\n", {{"tovfs-mode", "0100755"}}},
            {"tree/old.txt", "x", {{"tovfs-mtime", "1600000000"}, {"tovfs-mode", "420"}}},
            {"tree/marked/", "", {{"tovfs-mode", "040750"}}},
            {"tree/marked/inner.bin", std::string(1000, 'b'), {}},
            {"tree/prefixonly/deep/leaf.txt", "leaf", {}},
            {"tree/empty/", "", {}},
            {"tree/" + kUtf8Dir + "/" + kUtf8Name, "utf8", {}},
            {"tree/emptyfile", "", {}},
            {"big/", "", {}},
        };
        for (const auto& o : objs) ASSERT_TRUE(s_fx->put(o.key, o.data, o.meta)) << o.key;
        // The four-digit zero padding makes key order match numeric order, which the readdir check
        // below relies on when it compares names[i] with f%04d of i.
        char name[32];
        for (int i = 0; i < kBigCount; ++i) {
            snprintf(name, sizeof name, "big/f%04d", i);
            ASSERT_TRUE(s_fx->put(name, "x")) << name;
        }
        s_fill_end = ::time(nullptr);
    }
    static void TearDownTestSuite() {
        delete s_fx;
        s_fx = nullptr;
    }
    // s_fx is null only after TearDownTestSuite, so any per-test teardown finds a fixture to
    // unmount.
    void TearDown() override {
        if (s_fx) s_fx->unmount();
    }

    static MountFixture* s_fx;
    static time_t s_fill_start;
    static time_t s_fill_end;
};

MountFixture* MetadataListingTest::s_fx = nullptr;
time_t MetadataListingTest::s_fill_start = 0;
time_t MetadataListingTest::s_fill_end = 0;

// Uses EXPECT rather than ASSERT so that it can return a value. On failure it returns a zeroed
// stat, and the caller's checks report the mismatch.
struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st;
}

TEST_F(MetadataListingTest, FindShowsTheWholeTree) {
    ASSERT_TRUE(s_fx->mount(s_fx->bucket())) << s_fx->daemon_stderr();
    int status = -1;
    std::string out = s_fx->sh("find tree | LC_ALL=C sort", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out,
              "tree\n"
              "tree/empty\n"
              "tree/emptyfile\n"
              "tree/hello.txt\n"
              "tree/marked\n"
              "tree/marked/inner.bin\n"
              "tree/old.txt\n"
              "tree/prefixonly\n"
              "tree/prefixonly/deep\n"
              "tree/prefixonly/deep/leaf.txt\n"
              "tree/script.sh\n"
              "tree/" +
                  kUtf8Dir +
                  "\n"
                  "tree/" +
                  kUtf8Dir + "/" + kUtf8Name + "\n");
    // Seven files: hello.txt, script.sh, old.txt, emptyfile, inner.bin, leaf.txt and the UTF-8
    // file. Six directories: tree, empty, marked, prefixonly, deep and "with space".
    EXPECT_EQ(s_fx->sh("find tree -type f | wc -l"), "7\n");
    EXPECT_EQ(s_fx->sh("find tree -type d | wc -l"), "6\n");
    // The empty directory lists nothing at all, not even "." and "..".
    EXPECT_EQ(s_fx->sh("ls -a tree/empty | wc -l"), "0\n");
}

// One expected result per path, both for a name resolved by a lookup and for one first seen in a
// listing. Size is compared only for regular files.
struct AttrCase {
    const char* path;
    mode_t mode;         // after a lookup (HEAD): the stored mode, else 0666/0777
    mode_t listed_mode;  // after a listing, which carries no stored mode for non-empty files
    off_t size;
};

// script.sh and old.txt show their stored modes (0755, 0644) after a lookup but 0666 after a
// listing. marked keeps 0750 both ways, and prefix-only and empty directories have no stored mode,
// so they show 0777.
const AttrCase kAttrCases[] = {
    {"tree/hello.txt", S_IFREG | 0666, S_IFREG | 0666, 5},
    {"tree/script.sh", S_IFREG | 0755, S_IFREG | 0666, 10},
    {"tree/old.txt", S_IFREG | 0644, S_IFREG | 0666, 1},
    {"tree/emptyfile", S_IFREG | 0666, S_IFREG | 0666, 0},
    // Listed as an entry of tree, but ls -l tree/marked looks it up itself.
    {"tree/marked", S_IFDIR | 0750, S_IFDIR | 0750, 4096},
    {"tree/marked/inner.bin", S_IFREG | 0666, S_IFREG | 0666, 1000},
    {"tree/prefixonly", S_IFDIR | 0777, S_IFDIR | 0777, 4096},
    {"tree/prefixonly/deep", S_IFDIR | 0777, S_IFDIR | 0777, 4096},
    {"tree/empty", S_IFDIR | 0777, S_IFDIR | 0777, 4096},
};

// On a fresh mount each lstat resolves its path by lookup, so the stored modes apply. Every entry
// must also belong to the effective user.
TEST_F(MetadataListingTest, StatWithoutListingReportsStoredModesSizesAndTimes) {
    ASSERT_TRUE(s_fx->mount(s_fx->bucket())) << s_fx->daemon_stderr();
    for (const auto& c : kAttrCases) {
        struct stat st = lstat_of(s_fx->path(c.path));
        EXPECT_EQ(st.st_mode, c.mode) << c.path << " " << std::oct << st.st_mode;
        if (S_ISREG(c.mode)) {
            EXPECT_EQ(st.st_size, c.size) << c.path;
        }
        EXPECT_EQ(st.st_uid, ::geteuid()) << c.path;
    }
    // A stored time wins over the store's modification time.
    EXPECT_EQ(lstat_of(s_fx->path("tree/old.txt")).st_mtime, 1600000000);
    // hello.txt has no stored time, so its mtime comes from the store and must fall within the
    // fill window, with two seconds of slack on either side.
    time_t m = lstat_of(s_fx->path("tree/hello.txt")).st_mtime;
    EXPECT_GE(m, s_fill_start - 2);
    EXPECT_LE(m, s_fill_end + 2);
    // The root answers from defaults: owner-only directory of size 4096.
    struct stat root = lstat_of(s_fx->path());
    EXPECT_EQ(root.st_mode, static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(root.st_size, 4096);
    // The mount root has inode number 1.
    EXPECT_EQ(root.st_ino, 1u);
}

// ls -l fills the attributes from listings first. The lstat calls that follow then return those
// attributes, hence listed_mode rather than mode.
TEST_F(MetadataListingTest, LsLongReportsTheSameAttributesAsStat) {
    ASSERT_TRUE(s_fx->mount(s_fx->bucket())) << s_fx->daemon_stderr();
    int status = -1;
    std::string out =
        s_fx->sh("ls -l tree tree/marked tree/prefixonly tree/'" + kUtf8Dir + "'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(kUtf8Name), std::string::npos) << out;
    // At least one prefix-only or empty directory must show mode 0777, link count 1 and size 4096
    // in the long listing.
    EXPECT_NE(out.find("drwxrwxrwx 1 root root 4096"), std::string::npos) << out;
    for (const auto& c : kAttrCases) {
        struct stat st = lstat_of(s_fx->path(c.path));
        EXPECT_EQ(st.st_mode, c.listed_mode) << c.path << " " << std::oct << st.st_mode;
        if (S_ISREG(c.mode)) {
            EXPECT_EQ(st.st_size, c.size) << c.path;
        }
    }
}

// The listing's date ("lastModified") becomes the file's time: a file first seen through a
// listing must not show the epoch.
TEST_F(MetadataListingTest, ListedFileCarriesTheStoresModificationTime) {
    ASSERT_TRUE(s_fx->mount(s_fx->bucket())) << s_fx->daemon_stderr();
    // Two lines: the "total" line and inner.bin. The listing alone must give the file a real time.
    ASSERT_EQ(s_fx->sh("ls -l tree/marked | wc -l"), "2\n");
    time_t m = lstat_of(s_fx->path("tree/marked/inner.bin")).st_mtime;
    EXPECT_GE(m, s_fill_start - 2);
    EXPECT_LE(m, s_fill_end + 2);
}

TEST_F(MetadataListingTest, LargeDirectoryInThreePagesWithoutGaps) {
    ASSERT_TRUE(s_fx->mount(s_fx->bucket())) << s_fx->daemon_stderr();
    // big is looked up before the counters are reset, so only the listing's own requests are
    // counted below.
    ASSERT_TRUE(S_ISDIR(lstat_of(s_fx->path("big")).st_mode));
    ASSERT_TRUE(s_fx->emulator().reset_stats());

    int status = -1;
    // All 2500 lines must be regular files with mode 0666 and size 1. They take three ListObjects
    // and no HEAD, because the listing supplies the attributes.
    std::string out = s_fx->sh("ls -l big | grep -c '^-rw-rw-rw- 1 .* 1 .* f[0-9]*$'", &status);
    EXPECT_EQ(out, std::to_string(kBigCount) + "\n");
    EXPECT_EQ(s_fx->count("ListObjects"), 3u);
    EXPECT_EQ(s_fx->count("HeadObject"), 0u);

    // Directory offsets run 1, 2, ... across the pages.
    DIR* d = ::opendir(s_fx->path("big").c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    // The first entry has offset 1 and each entry adds one, with no jump where one listing page
    // ends and the next begins.
    long expect_off = 1;
    bool offsets_ok = true;
    while (struct dirent* e = ::readdir(d)) {
        names.push_back(e->d_name);
        if (e->d_off != expect_off++) offsets_ok = false;
    }
    ::closedir(d);
    EXPECT_TRUE(offsets_ok);
    ASSERT_EQ(names.size(), static_cast<size_t>(kBigCount));
    char name[16];
    for (int i = 0; i < kBigCount; ++i) {
        snprintf(name, sizeof name, "f%04d", i);
        ASSERT_EQ(names[i], name);
    }
    EXPECT_EQ(s_fx->sh("find big -type f | wc -l"), std::to_string(kBigCount) + "\n");
}

// The mount root is tree/prefixonly, so paths are relative to it and the bucket's tree is not
// reachable.
TEST_F(MetadataListingTest, PrefixMountShowsOnlyThePrefix) {
    ASSERT_TRUE(s_fx->mount(s_fx->bucket() + "/tree/prefixonly")) << s_fx->daemon_stderr();
    EXPECT_EQ(s_fx->sh("find . | LC_ALL=C sort"), ".\n./deep\n./deep/leaf.txt\n");
    EXPECT_EQ(lstat_of(s_fx->path("deep/leaf.txt")).st_size, 4);
    struct stat st;
    EXPECT_NE(::lstat(s_fx->path("tree").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
}

// A read-only mount clears every write bit: 0666 becomes 0444, the stored 0750 becomes 0550, and
// 0777 becomes 0555.
TEST_F(MetadataListingTest, ReadOnlyMountShowsNoWriteBitsAndRefusesChanges) {
    ASSERT_TRUE(s_fx->mount(s_fx->bucket(), {"ro"})) << s_fx->daemon_stderr();
    const std::string file = s_fx->path("tree/hello.txt");
    EXPECT_EQ(lstat_of(file).st_mode, static_cast<mode_t>(S_IFREG | 0444));
    EXPECT_EQ(lstat_of(s_fx->path("tree/marked")).st_mode, static_cast<mode_t>(S_IFDIR | 0550));
    EXPECT_EQ(lstat_of(s_fx->path("tree/empty")).st_mode, static_cast<mode_t>(S_IFDIR | 0555));

    const char* f = file.c_str();
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"chmod", [f] { return ::chmod(f, 0600); }},
        {"chown", [f] { return ::chown(f, 0, 0); }},
        {"truncate", [f] { return ::truncate(f, 0); }},
        {"setxattr", [f] { return ::setxattr(f, "user.k", "v", 1, 0); }},
        {"removexattr", [f] { return ::removexattr(f, "user.k"); }},
        {"access W_OK", [f] { return ::access(f, W_OK); }},
    };
    for (const auto& c : cases) {
        // errno is cleared so that an EROFS left by the previous call cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, EROFS) << c.what;
    }
    // Times are not refused (and not stored).
    EXPECT_EQ(s_fx->sh("touch -t 200001010000 tree/hello.txt; echo $?"), "0\n");
    EXPECT_EQ(lstat_of(file).st_size, 5);
}

TEST_F(MetadataListingTest, SetattrXattrAndStatfsAnswers) {
    ASSERT_TRUE(s_fx->mount(s_fx->bucket())) << s_fx->daemon_stderr();
    const std::string file = s_fx->path("tree/hello.txt");
    ASSERT_TRUE(s_fx->emulator().reset_stats());
    // Accepted without effect: nothing is written to the store.
    EXPECT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(::chown(file.c_str(), 1, 1), 0);
    // chmod, chown and a truncate to the current size all return 0. The mode stays 0666 and no
    // PutObject is sent.
    EXPECT_EQ(::truncate(file.c_str(), 5), 0);  // to its own size: nothing to change
    struct stat st = lstat_of(file);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0666));
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(s_fx->count("PutObject"), 0u);

    // setxattr succeeds but keeps nothing: getxattr then fails with ENODATA, and listxattr returns
    // 0 both with a buffer and as a size query.
    EXPECT_EQ(::setxattr(file.c_str(), "user.k", "v", 1, 0), 0);
    char buf[64];
    EXPECT_EQ(::getxattr(file.c_str(), "user.k", buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(::listxattr(file.c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(::listxattr(file.c_str(), nullptr, 0), 0);

    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(s_fx->path().c_str(), &vfs), 0);
    // Block size and block count are both 16777216 (2^24). Their product, 2^48, is the 256 TiB
    // checked below.
    EXPECT_EQ(vfs.f_bsize, 16777216u);
    EXPECT_EQ(vfs.f_blocks, 16777216u);
    EXPECT_EQ(vfs.f_bavail, 16777216u);
    EXPECT_EQ(vfs.f_namemax, 255u);
    // 16 Mi blocks of 16 MiB: 256 TiB.
    EXPECT_EQ(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize, 256ULL << 40);
}

}  // namespace
}  // namespace zarvo::tov::test
