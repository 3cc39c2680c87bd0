// Files written slightly out of order through a mount with a write-ahead window: several
// threads writing interleaved chunks, holes between parts, and a small file, each stored byte
// for byte, with the daemon's memory bounded by the window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"

namespace zarvo::tov::test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kPart = 16 * kMiB;  // the default part size
constexpr int kWindow = 4;

class WindowWriteE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
        // A part left unfilled for the flush interval is sent as it is; a writer thread that a
        // busy machine leaves unscheduled that long would then find its part gone. These tests
        // are about order and memory, so the interval is long.
        ASSERT_TRUE(fx.mount(fx.bucket(), {"write_ahead_window=" + std::to_string(kWindow),
                                           "write_flush_interval=10000"}))
            << fx.daemon_stderr();
    }

    // pwrite of `len` pattern bytes of `seed` at `offset`; true when all were written.
    static bool pwrite_pattern(int fd, std::uint64_t seed, std::uint64_t offset,
                               std::uint64_t len) {
        std::vector<char> buf(len);
        pattern_fill(seed, offset, buf.data(), buf.size());
        return ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(len);
    }

    MountFixture fx;
};

// Four threads write a 256 MiB file in interleaved 1 MiB chunks, each thread swapping every
// pair of its own chunks (the threads keep within a few chunks of each other, as the workers
// of a parallel writer do): the stored object is identical, and the daemon's peak memory stays
// within the window of parts (plus a margin for everything else it holds).
TEST_F(WindowWriteE2eTest, FourThreadsInterleavedOutOfOrder) {
    constexpr std::uint64_t kSize = 256 * kMiB;
    constexpr int kThreads = 4;
    constexpr std::uint64_t kSeed = 41;
    const pid_t daemon = find_daemon_pid(fx.path());
    ASSERT_GT(daemon, 0);
    const std::int64_t idle_kib = proc_status_kib(daemon, "VmRSS");
    ASSERT_GT(idle_kib, 0);

    const int fd = ::open(fx.path("interleaved").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::atomic<int> failures{0};
    std::barrier round(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::uint64_t> chunks;
            for (std::uint64_t c = t; c < kSize / kMiB; c += kThreads) chunks.push_back(c);
            for (size_t i = 0; i + 1 < chunks.size(); i += 2) std::swap(chunks[i], chunks[i + 1]);
            for (size_t i = 0; i < chunks.size(); ++i) {
                if (!pwrite_pattern(fd, kSeed, chunks[i] * kMiB, kMiB)) ++failures;
                // The threads meet after every pair, so none falls a window behind the others
                // however the machine schedules them; within a round of 8 MiB they race.
                if (i % 2 == 1) round.arrive_and_wait();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(::close(fd), 0);

    const std::int64_t peak_kib = proc_status_kib(daemon, "VmHWM");
    ::testing::Test::RecordProperty("daemon_idle_rss_kib", std::to_string(idle_kib));
    ::testing::Test::RecordProperty("daemon_peak_rss_kib", std::to_string(peak_kib));
    EXPECT_LT(peak_kib - idle_kib, static_cast<std::int64_t>((kPart * kWindow + 64 * kMiB) / 1024));
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "interleaved", kSeed, kSize), "");
}

// Parts 2 and 3 are never written: the store holds zeros there.
TEST_F(WindowWriteE2eTest, HolesAmongPartsAreZeros) {
    const std::uint64_t tail = 3 * kPart + 5;
    const int fd = ::open(fx.path("holes").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The tail first, then the head: out of order, and too far apart for memory.
    ASSERT_TRUE(pwrite_pattern(fd, 7, tail, kMiB));
    ASSERT_TRUE(pwrite_pattern(fd, 7, 0, kMiB));
    ASSERT_EQ(::close(fd), 0);

    std::optional<std::string> stored = get_object(fx.emulator(), fx.bucket(), "holes");
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), tail + kMiB);
    std::string want(tail + kMiB, '\0');
    pattern_fill(7, 0, want.data(), kMiB);
    pattern_fill(7, tail, want.data() + tail, kMiB);
    EXPECT_TRUE(*stored == want);
}

// A file smaller than one part that reaches the window (two writes in a row make a stream here)
// and is then written out of order is stored with one PutObject, no multipart upload.
TEST_F(WindowWriteE2eTest, SmallFileIsOnePut) {
    fx.unmount();
    ASSERT_TRUE(fx.mount(fx.bucket(), {"write_ahead_window=" + std::to_string(kWindow),
                                       "seq_write_count=2", "loglevel=debug"}))
        << fx.daemon_stderr();
    ASSERT_TRUE(fx.emulator().reset_stats());
    const int fd = ::open(fx.path("small").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pwrite_pattern(fd, 9, 0, 30000));
    ASSERT_TRUE(pwrite_pattern(fd, 9, 30000, 30000));
    ASSERT_TRUE(pwrite_pattern(fd, 9, 80000, 20000));
    ASSERT_TRUE(pwrite_pattern(fd, 9, 60000, 20000));
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "small", 9, 100000), "");
    EXPECT_EQ(fx.count("PutObject"), 1u);
    EXPECT_EQ(fx.count("InitMultipartUpload"), 0u);
    EXPECT_NE(fx.log_text().find("[OPS_WRITE]"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::tov::test
