// Store requests that cached metadata saves, counted with the emulator's request counters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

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

}  // namespace
}  // namespace zarvo::tov::test
