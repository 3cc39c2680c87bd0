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

TEST_F(MetadataCostTest, SecondStatWithinMetaExpiresNeedsNoRequest) {
    ASSERT_TRUE(fx.mount(fx.bucket(), {"tov.fs.meta.expires=30"})) << fx.daemon_stderr();
    ASSERT_EQ(lstat_errno("dir/a.txt"), 0);
    ASSERT_GT(fx.emulator().stats_total(), 0u);
    ASSERT_TRUE(fx.emulator().reset_stats());
    ASSERT_EQ(lstat_errno("dir/a.txt"), 0);
    EXPECT_EQ(fx.emulator().stats_total(), 0u);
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
