// Reads survive a store that fails part of its requests: retries and the direct-read fallback
// keep errors away from the reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"

namespace zarvo::tov::test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

TEST(ReadFaultsTest, SequentialReadWithOneInFiveGetsFailing) {
    constexpr std::uint64_t kSize = 256 * kMiB;
    constexpr std::uint64_t kBlocks = kSize / (4 * kMiB);
    MountFixture fx;
    ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "big", kSize, 21));
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"GetObject","status":503,"probability":0.2})"));
    ASSERT_TRUE(fx.emulator().reset_stats());

    EXPECT_EQ(check_pattern_command("cat '" + fx.path("big") + "'", 21, kSize), "");
    // Every block needs at least one answered GET, so more requests mean some were refused.
    const std::uint64_t gets = fx.count("GetObject");
    ::testing::Test::RecordProperty("get_object_requests", std::to_string(gets));
    EXPECT_GT(gets, kBlocks);
}

}  // namespace
}  // namespace zarvo::tov::test
