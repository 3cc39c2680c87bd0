// Store requests a read costs, counted with the emulator's request counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"

namespace zarvo::tov::test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class ReadCostTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    MountFixture fx;
};

// Read-ahead fetches each 4 MiB block once; only the first reads, before the stream is known
// to be sequential, may fetch a range twice.
TEST_F(ReadCostTest, SequentialReadFetchesEachBlockOnce) {
    constexpr std::uint64_t kSize = 256 * kMiB;
    constexpr std::uint64_t kBlock = 4 * kMiB;
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "big", kSize, 11));
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    ASSERT_TRUE(fx.emulator().reset_stats());
    ASSERT_EQ(check_pattern_command("cat '" + fx.path("big") + "'", 11, kSize), "");
    const std::uint64_t gets = fx.count("GetObject");
    RecordProperty("get_object_requests", std::to_string(gets));
    EXPECT_LE(gets, (kSize + kBlock - 1) / kBlock + 2);
}

// Regression: every open dropped the kernel's page cache, so cat of an unchanged object fetched it
// whole again each time (17 GETs for 64 MiB, one per file of 256 KiB). An open of a version whose
// pages the kernel holds now keeps them: the second and third cat send no GET.
TEST_F(ReadCostTest, RereadsOfAnUnchangedObjectNeedNoGet) {
    struct Case {
        const char* name;
        int files;
        std::uint64_t size;
    } cases[] = {{"one-of-64MiB", 1, 64 * kMiB}, {"fifty-of-256KiB", 50, 256 << 10}};
    for (const auto& c : cases) {
        for (int i = 0; i < c.files; ++i) {
            ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(),
                                    std::string(c.name) + "/f" + std::to_string(i), c.size, 30 + i));
        }
    }
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE("cat round " + std::to_string(round));
            ASSERT_TRUE(fx.emulator().reset_stats());
            for (int i = 0; i < c.files; ++i) {
                const std::string path = fx.path(std::string(c.name) + "/f" + std::to_string(i));
                ASSERT_EQ(check_pattern_command("cat '" + path + "'", 30 + i, c.size), "");
            }
            const std::uint64_t gets = fx.count("GetObject");
            RecordProperty(std::string(c.name) + "_round" + std::to_string(round) + "_gets",
                           std::to_string(gets));
            if (round == 1) {
                EXPECT_GE(gets, static_cast<std::uint64_t>(c.files));
            } else {
                EXPECT_EQ(gets, 0u);
            }
        }
    }
}

// The listing's metadata is fresh enough to open the file: only the data is fetched.
TEST_F(ReadCostTest, SmallFileAfterListingNeedsOneGet) {
    for (const char* key : {"dir/a.txt", "dir/b.txt"}) ASSERT_TRUE(fx.put(key, "other"));
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "dir/small.txt", 3000, 4));
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    int status = -1;
    const std::string listing = fx.sh("ls -l dir", &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(listing.find(" 3000 "), std::string::npos) << listing;
    ASSERT_TRUE(fx.emulator().reset_stats());
    EXPECT_EQ(check_pattern_command("cat '" + fx.path("dir/small.txt") + "'", 4, 3000), "");
    EXPECT_EQ(fx.count("GetObject"), 1u);
    EXPECT_EQ(fx.count("HeadObject"), 0u);
}

// The kernel fixes a file's read-ahead when the open completes: the first file opened on a
// fresh mount must already see the mount's 1 MiB read-ahead, or it is read in 128 KiB requests
// for as long as it stays open.
TEST_F(ReadCostTest, FirstFileAfterMountingIsReadInLargeRequests) {
    constexpr std::uint64_t kSize = 16 * kMiB;
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "first", kSize, 5));
    ASSERT_TRUE(fx.mount(fx.bucket(), {"loglevel=debug"})) << fx.daemon_stderr();
    ASSERT_EQ(check_pattern_command("dd if='" + fx.path("first") + "' bs=1M 2>/dev/null", 5, kSize),
              "");
    const std::string log = fx.log_text();
    int reads = 0;
    int small = 0;
    for (size_t at = log.find("try read: "); at != std::string::npos;
         at = log.find("try read: ", at + 1)) {
        const size_t size_at = log.find("size=", at);
        ASSERT_NE(size_at, std::string::npos);
        ++reads;
        if (std::stoull(log.substr(size_at + 5)) < kMiB) ++small;
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(small, 0) << reads << " reads";
}

}  // namespace
}  // namespace zarvo::tov::test
