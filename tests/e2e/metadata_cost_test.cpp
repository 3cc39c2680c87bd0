// Store requests that cached metadata saves, counted with the emulator's request counters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/emulator_test_client.h"
#include "support/mount_fixture.h"

namespace zarvo::tov::test {
namespace {

class MetadataCostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
        for (const char* key : {"dir/", "dir/a.txt", "dir/b.txt", "sub/c.txt"}) {
            ASSERT_TRUE(fx.put(key, "data")) << key;
        }
    }

    int lstat_errno(const std::string& rel) {
        struct stat st;
        return ::lstat(fx.path(rel).c_str(), &st) == 0 ? 0 : errno;
    }

    MountFixture fx;
};

// The kernel forgets what it likes between two calls (here: everything nobody holds); the
// daemon's cache answers within meta_expires all the same, with the default of one second too.
TEST_F(MetadataCostTest, SecondStatWithinMetaExpiresNeedsNoRequest) {
    const std::vector<std::vector<std::string>> cases = {{"tov.fs.meta.expires=30"}, {}};
    for (const auto& options : cases) {
        SCOPED_TRACE(options.empty() ? "default" : options[0]);
        ASSERT_TRUE(fx.mount(fx.bucket(), options)) << fx.daemon_stderr();
        ASSERT_EQ(lstat_errno("dir/a.txt"), 0);
        ASSERT_GT(fx.emulator().stats_total(), 0u);
        ASSERT_TRUE(forget_unused_inodes());
        ASSERT_TRUE(fx.emulator().reset_stats());
        ASSERT_EQ(lstat_errno("dir/a.txt"), 0);
        EXPECT_EQ(fx.emulator().stats_total(), 0u) << fx.emulator().stats_text();
        fx.unmount();
    }
}

// Regression: the cache let an inode go, attributes and number, as soon as the kernel forgot it,
// so every stat after a forget sent the HEADs again whatever meta_expires said (606 HEADs for
// three rounds over 100 files), and every file got a new inode number. Now three rounds of stat
// over 1.5 s and three ls -l cost the first round's requests and one listing per ls.
TEST_F(MetadataCostTest, AttributesOutliveTheKernelsForget) {
    constexpr int kFiles = 100;
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back("many/f" + std::to_string(1000 + i));
        ASSERT_TRUE(fx.put(names.back(), "data"));
    }
    ASSERT_TRUE(fx.mount(fx.bucket(), {"tov.fs.meta.expires=60"})) << fx.daemon_stderr();
    std::vector<ino_t> first(kFiles);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("stat round " + std::to_string(round + 1));
        if (round > 0) {
            ASSERT_TRUE(forget_unused_inodes());
            ::usleep(500 * 1000);
        }
        ASSERT_TRUE(fx.emulator().reset_stats());
        for (int i = 0; i < kFiles; ++i) {
            struct stat st {};
            ASSERT_EQ(::lstat(fx.path(names[i]).c_str(), &st), 0) << names[i];
            if (round == 0) first[i] = st.st_ino;
            EXPECT_EQ(st.st_ino, first[i]) << names[i];
        }
        if (round > 0) {
            EXPECT_EQ(fx.emulator().stats_total(), 0u) << fx.emulator().stats_text();
        }
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("ls -l round " + std::to_string(round + 1));
        ASSERT_TRUE(forget_unused_inodes());
        ::usleep(500 * 1000);
        ASSERT_TRUE(fx.emulator().reset_stats());
        int status = -1;
        const std::string listing = fx.sh("ls -l many", &status);
        ASSERT_EQ(status, 0);
        EXPECT_NE(listing.find("f1099"), std::string::npos);
        EXPECT_EQ(fx.count("ListObjects"), 1u);
        EXPECT_EQ(fx.count("HeadObject"), 0u);
    }
}

// git status run again within meta_expires in an unchanged repository of 200 files: the files it
// reads come from the kernel's page cache and the names it stats from the daemon's cache, so it
// sends no GET, and no HEAD but the two of each lookup of a name that does not exist (git probes
// MERGE_HEAD, packed-refs, .gitignore and the like), which the store answers while no complete
// listing tells (dir_expires). Before, it sent the GETs of every file it read each time.
TEST_F(MetadataCostTest, GitStatusAgainAsksTheStoreOnlyForMissingNames) {
    if (::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    struct Case {
        const char* repo;
        std::vector<std::string> options;
        bool listings_answer;  // complete listings answer for missing names
    } cases[] = {
        {"repo1", {"tov.fs.meta.expires=60", "tov.fs.log.level=debug"}, false},
        {"repo2", {"tov.fs.meta.expires=60", "tov.fs.dir.expires=60", "tov.fs.log.level=debug"},
         true},
    };
    auto misses = [&] {
        const std::string log = fx.log_text();
        uint64_t n = 0;
        for (size_t at = log.find("failed to lookup: "); at != std::string::npos;
             at = log.find("failed to lookup: ", at + 1)) {
            ++n;
        }
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo);
        ASSERT_TRUE(fx.mount(fx.bucket(), c.options)) << fx.daemon_stderr();
        const std::string repo = c.repo;
        int status = -1;
        // Files a second older than the index, which git then trusts by their attributes
        // (times have whole seconds here); the first status settles the index.
        fx.sh("mkdir " + repo + " && cd " + repo +
                  " && git init -q . && for d in 0 1 2 3 4 5 6 7 8 9; do mkdir src$d && "
                  "for f in $(seq 10 29); do echo \"$d $f\" > src$d/f$f.c; done; done && "
                  "sleep 1.1 && git add -A && git -c user.email=t@t -c user.name=t commit -q -m "
                  "init && sleep 1.1 && git status --porcelain",
              &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(fx.sh("cd " + repo + " && git ls-files | wc -l"), "200\n");

        const uint64_t misses_before = misses();
        ASSERT_TRUE(fx.emulator().reset_stats());
        EXPECT_EQ(fx.sh("cd " + repo + " && git status --porcelain", &status), "");
        EXPECT_EQ(status, 0);
        const uint64_t missing = misses() - misses_before;
        RecordProperty(repo + "_requests", fx.emulator().stats_text());
        EXPECT_EQ(fx.count("GetObject"), 0u) << fx.emulator().stats_text();
        EXPECT_EQ(fx.count("HeadObject"), 2 * missing) << fx.emulator().stats_text();
        if (c.listings_answer) {
            EXPECT_EQ(fx.count("HeadObject"), 0u);
        }
        fx.unmount();
    }
}

// A file keeps its inode number while the daemon knows its name, whatever the kernel forgets,
// and a rename here keeps it, for a file as for a directory and the names below it.
TEST_F(MetadataCostTest, InodeNumbersStayAcrossForgetsAndRenames) {
    ASSERT_TRUE(fx.put("ren/file", "data"));
    ASSERT_TRUE(fx.put("ren/dir/", ""));
    ASSERT_TRUE(fx.put("ren/dir/child", "data"));
    ASSERT_TRUE(fx.mount(fx.bucket(), {"tov.fs.meta.expires=60"})) << fx.daemon_stderr();
    auto ino_of = [&](const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(::lstat(fx.path(rel).c_str(), &st), 0) << rel;
        return st.st_ino;
    };
    const ino_t file = ino_of("ren/file");
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(forget_unused_inodes());
        ::usleep(500 * 1000);
        EXPECT_EQ(ino_of("ren/file"), file) << "after " << (i + 1) * 500 << " ms";
    }
    const ino_t dir = ino_of("ren/dir");
    const ino_t child = ino_of("ren/dir/child");
    ASSERT_TRUE(forget_unused_inodes());
    ASSERT_EQ(::rename(fx.path("ren/file").c_str(), fx.path("ren/moved").c_str()), 0);
    ASSERT_EQ(::rename(fx.path("ren/dir").c_str(), fx.path("ren/dir2").c_str()), 0);
    ASSERT_TRUE(forget_unused_inodes());
    EXPECT_EQ(ino_of("ren/moved"), file);
    EXPECT_EQ(ino_of("ren/dir2"), dir);
    EXPECT_EQ(ino_of("ren/dir2/child"), child);
}

TEST_F(MetadataCostTest, ExpiredMetadataIsFetchedAgain) {
    ASSERT_TRUE(fx.mount(fx.bucket(), {"tov.fs.meta.expires=0"})) << fx.daemon_stderr();
    ASSERT_EQ(lstat_errno("dir/a.txt"), 0);
    ASSERT_TRUE(fx.emulator().reset_stats());
    ASSERT_EQ(lstat_errno("dir/a.txt"), 0);
    EXPECT_GT(fx.count("HeadObject"), 0u);
}

// After a complete listing with tov.fs.dir.expires=10 a missing name needs no request; without
// the directory cache every miss asks the store.
TEST_F(MetadataCostTest, MissingNameAfterCompleteListing) {
    struct Case {
        const char* option;
        bool expect_requests;
    } cases[] = {{"tov.fs.dir.expires=10", false}, {"tov.fs.dir.expires=0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        ASSERT_TRUE(fx.mount(fx.bucket(), {c.option})) << fx.daemon_stderr();
        EXPECT_EQ(fx.sh("ls dir"), "a.txt\nb.txt\n");
        ASSERT_TRUE(fx.emulator().reset_stats());
        EXPECT_EQ(lstat_errno("dir/missing"), ENOENT);
        EXPECT_EQ(fx.emulator().stats_total() > 0, c.expect_requests);
        // A name that exists is still found.
        EXPECT_EQ(lstat_errno("dir/b.txt"), 0);
        fx.unmount();
    }
}

// mkdir asks whether the name exists and writes the marker; the new directory's attributes come
// from what was written, not from a HEAD after it. Every HEAD pair then belongs to a lookup of
// the missing name and is followed by its listing probe.
TEST_F(MetadataCostTest, MkdirDoesNotAskForTheMarkerItJustWrote) {
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    ASSERT_TRUE(fx.emulator().reset_stats());
    ASSERT_EQ(::mkdir(fx.path("made").c_str(), 0755), 0);
    EXPECT_EQ(fx.count("PutObject"), 1u);
    EXPECT_GT(fx.count("ListObjects"), 0u);
    EXPECT_EQ(fx.count("HeadObject"), 2 * fx.count("ListObjects"));
    struct stat st {};
    ASSERT_EQ(::lstat(fx.path("made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// No miss is cached: a name another client creates is found at the next lookup, a file as well as
// a directory that exists only as a prefix (the lookup's listing probe); a name it deletes is
// gone once the metadata expired. The same with the listing probe sent together with the HEADs,
// which costs the lookup of an existing name one listing more.
TEST_F(MetadataCostTest, NamesChangedByAnotherClientAreSeenAtTheNextLookup) {
    struct Case {
        std::vector<std::string> options;
        uint64_t lists_for_existing;
    } cases[] = {{{}, 0}, {{"lookup_probe=parallel"}, 1}};
    TestClient other(fx.emulator().endpoint(), fx.emulator().options().ak,
                     fx.emulator().options().sk);
    const std::string bucket = "/" + fx.bucket() + "/";
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
        // Names in the root, whose lookups count only their own requests.
        const std::string file = "new" + std::to_string(round);
        const std::string subdir = "newdir" + std::to_string(round++);
        ASSERT_TRUE(fx.mount(fx.bucket(), c.options)) << fx.daemon_stderr();
        ASSERT_TRUE(fx.emulator().reset_stats());
        EXPECT_EQ(lstat_errno(file), ENOENT);
        EXPECT_EQ(fx.count("HeadObject"), 2u);
        EXPECT_EQ(fx.count("ListObjects"), 1u);
        EXPECT_EQ(lstat_errno(subdir), ENOENT);

        ASSERT_TRUE(fx.put(file, "new"));
        ASSERT_TRUE(fx.put(subdir + "/x", "x"));
        ASSERT_TRUE(fx.emulator().reset_stats());
        struct stat st {};
        ASSERT_EQ(::lstat(fx.path(file).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 3);
        EXPECT_EQ(fx.count("HeadObject"), 2u);
        EXPECT_EQ(fx.count("ListObjects"), c.lists_for_existing);
        ASSERT_EQ(::lstat(fx.path(subdir).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));

        ASSERT_EQ(other.send("DELETE", bucket + file).status, 204);
        // The metadata of a name just looked up is trusted for tov.fs.meta.expires (1 s).
        ::usleep(1200 * 1000);
        EXPECT_EQ(lstat_errno(file), ENOENT);
        fx.unmount();
    }
}

}  // namespace
}  // namespace zarvo::tov::test
