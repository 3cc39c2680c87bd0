// Files written slightly out of order through a mount with a write-ahead window: several
// threads writing interleaved chunks, holes between parts, and a small file, each stored byte
// for byte, with the daemon's memory bounded by the window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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

    // Four threads write a `size` file in interleaved 1 MiB chunks, each thread swapping every
    // pair of its own chunks and keeping within one part of the slowest thread, as the
    // workers of a parallel writer do (so that the writes stay well inside the window, however
    // the machine schedules the threads). Checks that every write succeeded, that the stored
    // object is identical, and that the daemon's peak memory stays within the window of parts
    // (plus a margin for everything else it holds).
    void write_interleaved(const std::string& name, std::uint64_t size, std::uint64_t seed) {
        constexpr int kThreads = 4;
        constexpr std::uint64_t kSkew = kPart / kMiB / kThreads;  // own chunks in one part
        const pid_t daemon = find_daemon_pid(fx.path());
        ASSERT_GT(daemon, 0);
        const std::int64_t idle_kib = proc_status_kib(daemon, "VmRSS");
        ASSERT_GT(idle_kib, 0);

        const int fd = ::open(fx.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::atomic<int> failures{0};
        std::vector<std::atomic<std::uint64_t>> done(kThreads);  // chunks each thread wrote
        auto slowest = [&] {
            std::uint64_t m = UINT64_MAX;
            for (const auto& d : done) m = std::min<std::uint64_t>(m, d.load());
            return m;
        };
        const std::uint64_t per_thread = size / kMiB / kThreads;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<std::uint64_t> chunks;
                for (std::uint64_t c = t; c < size / kMiB; c += kThreads) chunks.push_back(c);
                for (size_t i = 0; i + 1 < chunks.size(); i += 2) {
                    std::swap(chunks[i], chunks[i + 1]);
                }
                for (size_t i = 0; i < chunks.size(); ++i) {
                    while (slowest() + kSkew < i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    if (!pwrite_pattern(fd, seed, chunks[i] * kMiB, kMiB)) ++failures;
                    ++done[t];
                }
                done[t] = per_thread + kSkew;  // finished: holds no one back
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(::close(fd), 0);

        const std::int64_t peak_kib = proc_status_kib(daemon, "VmHWM");
        ::testing::Test::RecordProperty("daemon_idle_rss_kib", std::to_string(idle_kib));
        ::testing::Test::RecordProperty("daemon_peak_rss_kib", std::to_string(peak_kib));
        EXPECT_LT(peak_kib - idle_kib,
                  static_cast<std::int64_t>((kPart * kWindow + 64 * kMiB) / 1024));
        EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), name, seed, size), "");
    }

    MountFixture fx;
};

TEST_F(WindowWriteE2eTest, FourThreadsInterleavedOutOfOrder) {
    write_interleaved("interleaved", 256 * kMiB, 41);
}

// The same against a store that answers every part upload 4 s late, with the default flush
// interval: the writers wait for their parts to be uploaded, and no part leaves the window
// while they are still filling it, so every write succeeds and the object has no holes.
TEST_F(WindowWriteE2eTest, FourThreadsInterleavedOnASlowStore) {
    fx.unmount();
    ASSERT_TRUE(fx.mount(fx.bucket(), {"write_ahead_window=" + std::to_string(kWindow)}))
        << fx.daemon_stderr();
    ASSERT_TRUE(
        fx.emulator().set_faults(R"({"op":"UploadPart","delay_ms":4000,"probability":1})"));
    write_interleaved("slow", 256 * kMiB, 43);
    ASSERT_TRUE(fx.emulator().clear_faults());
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

// A file smaller than one part that reaches the window (it outgrows a small memory-file limit)
// and is written out of order is stored with one PutObject, no multipart upload.
TEST_F(WindowWriteE2eTest, SmallFileIsOnePut) {
    fx.unmount();
    ASSERT_TRUE(fx.mount(fx.bucket(), {"write_ahead_window=" + std::to_string(kWindow),
                                       "max_mem_file_size=64K", "loglevel=debug"}))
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
