// The write memory of a mount under pressure: buffers left idle by earlier writers make room
// for new ones and go back to the system when the mount is idle, a write that cannot get
// memory fails with ENOMEM within a few seconds and changes nothing, and more large writers
// than part buffers all finish while the mount keeps answering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/unique_fd.h"

namespace zarvo::tov::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1 << 20;

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Writes `size` pattern bytes of `seed` to a new file through the mount in writes of `chunk`
// and closes it; empty on success, else what failed.
std::string write_pattern_file(const std::string& path, std::uint64_t seed, std::uint64_t size,
                               std::uint64_t chunk = kMiB) {
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
    if (fd.get() < 0) return "open: " + std::to_string(errno);
    std::vector<char> buf(chunk);
    for (std::uint64_t off = 0; off < size; off += chunk) {
        const std::size_t n = static_cast<std::size_t>(std::min(chunk, size - off));
        pattern_fill(seed, off, buf.data(), n);
        const ssize_t w = ::write(fd.get(), buf.data(), n);
        if (w != static_cast<ssize_t>(n)) {
            return "write at " + std::to_string(off) + ": " + std::to_string(w) + " errno " +
                   std::to_string(errno);
        }
    }
    if (fd.reset() != 0) return "close: " + std::to_string(errno);
    return "";
}

// `count` files of `size` bytes written at once by as many threads; every result empty.
std::vector<std::string> write_in_parallel(MountFixture& fx, const std::string& prefix,
                                           int count, std::uint64_t size) {
    std::vector<std::string> results(count);
    std::vector<std::thread> writers;
    for (int i = 0; i < count; ++i) {
        writers.emplace_back([&, i] {
            results[i] = write_pattern_file(fx.path(prefix + std::to_string(i)), 100 + i, size);
        });
    }
    for (auto& w : writers) w.join();
    return results;
}

class WriteMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    std::optional<std::string> stored(const std::string& key) {
        return get_object(fx.emulator(), fx.bucket(), key);
    }

    MountFixture fx;
};

// Buffers that earlier files used and that lie idle in a pool make room for a new file at once:
// buffers of the write pool itself (which with the default mem_gc_interval may hold only half
// of memory_limit), and read blocks left in the read pool, which count against the same limit.
TEST_F(WriteMemoryTest, IdleBuffersOfEveryPoolMakeRoomForANewFile) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool by_reading;  // the memory is filled by a reader, else by writers
    };
    const Case cases[] = {
        {"write_pool", {"memory_limit=32M"}, false},
        // Periodic shrinking far away: the read pool may fill the whole limit.
        {"read_pool", {"memory_limit=32M", "mem_gc_interval=3600"}, true},
    };
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "big", 64 * kMiB, 5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fx.mount(fx.bucket(), c.options)) << fx.daemon_stderr();
        if (c.by_reading) {
            EXPECT_EQ(check_pattern_file(fx.path("big"), 5, 64 * kMiB), "");
        } else {
            EXPECT_EQ(write_pattern_file(fx.path(std::string(c.name) + "-large"), 7, 32 * kMiB),
                      "");
        }
        const std::string small = std::string(c.name) + "-small";
        const auto start = Clock::now();
        EXPECT_EQ(write_pattern_file(fx.path(small), 9, 4096, 4096), "");
        const int64_t took = ms_since(start);
        std::cout << c.name << ": 4 KiB file written in " << took << " ms\n";
        EXPECT_LT(took, 2000);
        EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), small, 9, 4096), "");
        fx.unmount();
    }
}

// After a burst of large writers the idle daemon gives the memory back within about a minute,
// with the default mem_gc_interval (0).
TEST_F(WriteMemoryTest, IdleMountGivesItsMemoryBack) {
    ASSERT_TRUE(fx.mount(fx.bucket(), {"memory_limit=256M"})) << fx.daemon_stderr();
    const pid_t daemon = find_daemon_pid(fx.path());
    ASSERT_GT(daemon, 0);
    const int64_t idle_kib = proc_status_kib(daemon, "VmRSS");
    ASSERT_GT(idle_kib, 0);
    for (const std::string& r : write_in_parallel(fx, "burst-", 8, 32 * kMiB)) EXPECT_EQ(r, "");
    const int64_t busy_kib = proc_status_kib(daemon, "VmRSS");
    // The writers' part buffers: well above what the daemon holds at rest.
    ASSERT_GT(busy_kib - idle_kib, 64 * 1024) << "idle " << idle_kib << " busy " << busy_kib;

    // At least two thirds of it go back (the heap keeps some of what it had).
    const int64_t kept_at_most = (busy_kib - idle_kib) / 3;
    const auto start = Clock::now();
    int64_t now_kib = busy_kib;
    while (ms_since(start) < 90000) {
        now_kib = proc_status_kib(daemon, "VmRSS");
        if (now_kib - idle_kib < kept_at_most) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::cout << "VmRSS idle " << idle_kib << " KiB, after the writers " << busy_kib
              << " KiB, " << now_kib << " KiB after " << ms_since(start) << " ms\n";
    EXPECT_LT(now_kib - idle_kib, kept_at_most);
    EXPECT_LT(ms_since(start), 75000);
}

// With one open file holding all the write memory there is (a 16 MiB image under
// memory_limit=32M), writes into other files that need memory fail with ENOMEM within a few
// seconds and leave those files as they were: still memory files that take writes anywhere and
// are read, holding only what later writes put there.
TEST_F(WriteMemoryTest, WriteWithoutMemoryFailsAtOnceAndChangesNothing) {
    ASSERT_TRUE(fx.mount(fx.bucket(), {"memory_limit=32M"})) << fx.daemon_stderr();
    UniqueFd holder(::open(fx.path("holder").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644));
    ASSERT_GE(holder.get(), 0);
    // Back to front: an edited image, not a stream.
    for (std::uint64_t off = 16 * kMiB; off > 0; off -= kMiB) {
        const std::string piece = pattern_bytes(3, off - kMiB, kMiB);
        ASSERT_EQ(::pwrite(holder.get(), piece.data(), piece.size(), off - kMiB),
                  static_cast<ssize_t>(kMiB));
    }

    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t len;
    };
    const Case cases[] = {{"sparse", 15 * kMiB, 4096}, {"first", 0, 64 * 1024}};
    std::vector<UniqueFd> fds;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fds.emplace_back(::open(fx.path(c.name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644));
        ASSERT_GE(fds.back().get(), 0);
        const std::string data = pattern_bytes(4, 0, c.len);
        const auto start = Clock::now();
        errno = 0;
        EXPECT_EQ(::pwrite(fds.back().get(), data.data(), data.size(), c.offset), -1);
        EXPECT_EQ(errno, ENOMEM);
        const int64_t took = ms_since(start);
        std::cout << c.name << ": refused after " << took << " ms\n";
        EXPECT_LT(took, 10000);
    }

    // Memory comes back while a third file waits: its write either got the memory or failed,
    // and the file is a memory file either way.
    UniqueFd late(::open(fx.path("late").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644));
    ASSERT_GE(late.get(), 0);
    const std::string first = pattern_bytes(6, 0, 4096);
    std::atomic<ssize_t> late_rc{0};
    std::atomic<int> late_errno{0};
    std::thread waiter([&] {
        late_rc = ::pwrite(late.get(), first.data(), first.size(), 0);
        late_errno = errno;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(holder.reset(), 0);
    waiter.join();
    ASSERT_TRUE(late_rc == 4096 || (late_rc == -1 && late_errno == ENOMEM))
        << late_rc << " errno " << late_errno;

    std::vector<std::pair<std::string, std::string>> want;
    auto edit = [&](UniqueFd& fd, const std::string& name, std::string base) {
        SCOPED_TRACE(name);
        ASSERT_EQ(::pwrite(fd.get(), "patch", 5, 100), 5);
        if (base.size() < 105) base.resize(105, '\0');
        base.replace(100, 5, "patch");
        std::string back(base.size(), 'x');
        ASSERT_EQ(::pread(fd.get(), back.data(), back.size(), 0),
                  static_cast<ssize_t>(base.size()));
        EXPECT_TRUE(back == base);
        EXPECT_EQ(fd.reset(), 0);
        want.emplace_back(name, base);
    };
    edit(late, "late", late_rc == 4096 ? first : std::string());
    edit(fds[0], "sparse", "");
    edit(fds[1], "first", "");
    for (const auto& [name, data] : want) EXPECT_EQ(stored(name), data) << name;
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "holder", 3, 16 * kMiB), "");
}

// More large writers than there are part buffers (8 of 16 MiB under memory_limit=256M): the
// writers that wait for memory hold no request thread, so the others go on and every file is
// stored whole, while the mount answers `stat` of another file throughout.
TEST_F(WriteMemoryTest, MoreLargeWritersThanPartBuffersAllFinish) {
    constexpr int kWriters = 20;
    constexpr std::uint64_t kSize = 40 * kMiB;
    ASSERT_TRUE(fx.mount(fx.bucket(), {"memory_limit=256M"})) << fx.daemon_stderr();
    ASSERT_TRUE(fx.put("other", "x"));
    std::atomic<bool> done{false};
    std::atomic<int64_t> slowest_stat_ms{0};
    std::atomic<int> stats{0};
    std::thread prober([&] {
        while (!done) {
            struct stat st;
            const auto s = Clock::now();
            if (::stat(fx.path("other").c_str(), &st) != 0) slowest_stat_ms = 1000000;
            slowest_stat_ms = std::max<int64_t>(slowest_stat_ms, ms_since(s));
            ++stats;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto start = Clock::now();
    const std::vector<std::string> results = write_in_parallel(fx, "w", kWriters, kSize);
    const int64_t took = ms_since(start);
    done = true;
    prober.join();
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(results[i], "") << i;
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "w" + std::to_string(i),
                                      100 + i, kSize),
                  "")
            << i;
    }
    std::cout << kWriters << " writers of " << kSize / kMiB << " MiB in " << took
              << " ms; slowest of " << stats << " stat calls " << slowest_stat_ms << " ms\n";
    EXPECT_LT(slowest_stat_ms, 2000);
}

}  // namespace
}  // namespace zarvo::tov::test
