// Bytes read through the mount equal the stored bytes: whole files with cat, and ranges at
// random offsets with pread, under each read-ahead strategy with 1 MiB blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/unique_fd.h"

namespace zarvo::tov::test {
namespace {

constexpr std::uint64_t kBlock = 1 << 20;

struct ReadMode {
    const char* name;
    std::vector<std::string> options;
};

std::string mode_name(const ::testing::TestParamInfo<ReadMode>& info) { return info.param.name; }
void PrintTo(const ReadMode& mode, std::ostream* os) { *os << mode.name; }

class ReadContentTest : public ::testing::TestWithParam<ReadMode> {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    void mount() {
        std::vector<std::string> options = {"block_size=1M"};
        options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
        ASSERT_TRUE(fx.mount(fx.bucket(), options)) << fx.daemon_stderr();
    }

    MountFixture fx;
};

TEST_P(ReadContentTest, CatReturnsStoredBytes) {
    const std::uint64_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 100 * kBlock};
    for (std::uint64_t size : sizes) {
        ASSERT_TRUE(
            put_pattern(fx.emulator(), fx.bucket(), "f" + std::to_string(size), size, size + 7))
            << size;
    }
    mount();
    for (std::uint64_t size : sizes) {
        const std::string path = fx.path("f" + std::to_string(size));
        EXPECT_EQ(check_pattern_command("cat '" + path + "'", size + 7, size), "")
            << "size " << size;
    }
}

// Reads at random offsets and sizes, many of them straddling block edges or the end of the
// file, through one descriptor so that the daemon sees them as random access.
TEST_P(ReadContentTest, RandomPreadsReturnStoredBytes) {
    constexpr std::uint64_t kSize = 9 * kBlock + 12345;
    constexpr std::uint64_t kSeed = 42;
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "random", kSize, kSeed));
    mount();
    UniqueFd fd(::open(fx.path("random").c_str(), O_RDONLY));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);

    std::mt19937_64 rng(20240611);
    std::vector<char> buf(3 * kBlock);
    for (int i = 0; i < 300; ++i) {
        std::uint64_t off;
        if (i % 2 == 0) {
            // Near a block edge (including the file's end), on either side of it.
            std::uint64_t edge = (rng() % 11) * kBlock;
            if (rng() % 4 == 0) edge = kSize;
            std::uint64_t delta = rng() % 600;
            off = edge >= delta && rng() % 2 ? edge - delta : edge + delta;
        } else {
            off = rng() % (kSize + kBlock);
        }
        const std::size_t len = 1 + rng() % buf.size();
        const std::uint64_t want = off >= kSize ? 0 : std::min<std::uint64_t>(len, kSize - off);
        ssize_t n = ::pread(fd.get(), buf.data(), len, static_cast<off_t>(off));
        ASSERT_EQ(n, static_cast<ssize_t>(want))
            << "pread(" << off << ", " << len << "): " << (n < 0 ? std::strerror(errno) : "");
        ASSERT_EQ(pattern_mismatch(kSeed, off, buf.data(), want), -1)
            << "pread(" << off << ", " << len << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, ReadContentTest,
                         ::testing::Values(ReadMode{"PreloadOff", {"preload_strategy=off"}},
                                           ReadMode{"PreloadFull", {"preload_strategy=full"}},
                                           ReadMode{"PreloadInc", {"preload_strategy=inc"}},
                                           ReadMode{"PreloadFullDirectIo",
                                                    {"preload_strategy=full", "direct_io"}}),
                         mode_name);

}  // namespace
}  // namespace zarvo::tov::test
