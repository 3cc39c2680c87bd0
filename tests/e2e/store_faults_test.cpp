// The mount under a store that fails, answers late or runs short of memory: requests with a
// body are sent again whole, a late-answered append is stored once, many small writers do not
// exhaust memory or freeze the mount, a refused write leaves later writes alone, and a failed
// append reaches the writer whatever is read meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace zarvo::tov::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1 << 20;

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class StoreFaultsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    void mount(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(fx.mount(fx.bucket(), options)) << fx.daemon_stderr();
    }
    std::optional<std::string> stored(const std::string& key) {
        return get_object(fx.emulator(), fx.bucket(), key);
    }

    MountFixture fx;
    TempDir local{"tovfs2-faults-src"};
};

// Two retryable failures in a row of every request that carries a body: the copy succeeds, the
// object is whole, the daemon lives on.
TEST_F(StoreFaultsTest, BodiesAreSentAgainAfterTwoFailures) {
    mount({"append_mode=auto"});
    const std::string small = local.path().string() + "/small";
    const std::string large = local.path().string() + "/large";
    {
        std::string data = pattern_bytes(7, 0, 4096);
        FILE* f = std::fopen(small.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        f = std::fopen(large.c_str(), "wb");
        ASSERT_TRUE(f);
        for (std::uint64_t off = 0; off < 40 * kMiB; off += kMiB) {
            data = pattern_bytes(8, off, kMiB);
            std::fwrite(data.data(), 1, data.size(), f);
        }
        std::fclose(f);
    }
    struct Case {
        const char* op;
        const char* fault;
    };
    const char* const faults[] = {R"("status":503,"code":"InternalError")", R"("status":500)",
                                  R"("drop_connection":true)"};
    int n = 0;
    for (const char* op : {"PutObject", "UploadPart", "CompleteMultipartUpload", "AppendObject"}) {
        for (const char* fault : faults) {
            const std::string name = std::string(op) + std::to_string(n++);
            SCOPED_TRACE(name + " " + fault);
            ASSERT_TRUE(fx.emulator().set_faults(std::string(R"({"op":")") + op + "\"," + fault +
                                                 R"(,"count":2})"));
            int status = -1;
            const std::string op_s = op;
            if (op_s == "PutObject") {
                fx.sh("cp " + small + " " + name, &status);
                EXPECT_EQ(status, 0);
                EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), name, 7, 4096), "");
            } else if (op_s == "AppendObject") {
                fx.sh("printf one >> " + name + " && printf two >> " + name, &status);
                EXPECT_EQ(status, 0);
                EXPECT_EQ(stored(name), "onetwo");
            } else {
                fx.sh("cp " + large + " " + name, &status);
                EXPECT_EQ(status, 0);
                EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), name, 8, 40 * kMiB), "");
            }
            ASSERT_TRUE(fx.emulator().clear_faults());
            EXPECT_EQ(fx.sh("ls " + name), name + "\n");  // the daemon still answers
        }
    }
}

// An append carried out at once but answered after the first-try timeout is sent again; the
// store refuses the repeat, and the daemon, finding its own bytes at the end, stores them once.
TEST_F(StoreFaultsTest, LateAnsweredAppendIsStoredOnce) {
    for (const char* buffer : {"append_buffer_size=16M", "append_buffer_size=0"}) {
        SCOPED_TRACE(buffer);
        mount({"append_mode=auto", buffer});
        const std::string log = std::string("log-") + (buffer[19] == '0' ? "direct" : "buffered");
        UniqueFd fd(::open(fx.path(log).c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::write(fd.get(), "line-1\n", 7), 7);
        ASSERT_EQ(::fsync(fd.get()), 0);
        // Make sure line-1 is stored before the late answer is set up.
        for (int i = 0; i < 100 && stored(log) != "line-1\n"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(stored(log), "line-1\n");
        ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"AppendObject","count":1,"delay_ms":7000})"));
        ASSERT_EQ(::write(fd.get(), "line-2\n", 7), 7);
        ASSERT_EQ(::write(fd.get(), "line-3\n", 7), 7);
        EXPECT_EQ(fd.reset(), 0);
        EXPECT_EQ(stored(log), "line-1\nline-2\nline-3\n");
        ASSERT_TRUE(fx.emulator().clear_faults());
        fx.unmount();
    }
}

// 200 files held open for writing at once with a 256 MiB memory limit: each takes memory for
// what it holds, every write returns at once, another file's stat answers meanwhile, and every
// object is stored at close.
TEST_F(StoreFaultsTest, ManySmallWritersShareTheMemoryLimit) {
    mount({"memory_limit=256M"});
    ASSERT_TRUE(fx.put("other", "x"));
    constexpr int kFiles = 200;
    std::vector<UniqueFd> fds;
    int64_t slowest_write_ms = 0;
    int64_t slowest_stat_ms = 0;
    for (int i = 0; i < kFiles; ++i) {
        fds.emplace_back(
            ::open(fx.path("w" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
        ASSERT_GE(fds.back().get(), 0) << i;
        const std::string line = pattern_bytes(static_cast<std::uint64_t>(i), 0, 100);
        const auto start = Clock::now();
        ASSERT_EQ(::write(fds.back().get(), line.data(), line.size()), 100) << i << " " << errno;
        slowest_write_ms = std::max(slowest_write_ms, ms_since(start));
        if (i % 20 == 19) {
            struct stat st;
            const auto s = Clock::now();
            ASSERT_EQ(::stat(fx.path("other").c_str(), &st), 0);
            slowest_stat_ms = std::max(slowest_stat_ms, ms_since(s));
        }
    }
    EXPECT_LT(slowest_write_ms, 1000);
    EXPECT_LT(slowest_stat_ms, 1000);
    for (auto& fd : fds) EXPECT_EQ(fd.reset(), 0);
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(stored("w" + std::to_string(i)),
                  pattern_bytes(static_cast<std::uint64_t>(i), 0, 100))
            << i;
    }
    const pid_t daemon = find_daemon_pid(fx.path());
    ASSERT_GT(daemon, 0);
    const int64_t hwm = proc_status_kib(daemon, "VmHWM");
    std::cout << "slowest write " << slowest_write_ms << " ms, slowest stat " << slowest_stat_ms
              << " ms, daemon VmHWM " << hwm << " KiB\n";
    EXPECT_LT(hwm, 320 * 1024);
}

// A write refused at its call (here: past the end of a large file, which only takes writes
// from its start or within the part held in memory) is no background failure: a later valid
// write through another descriptor succeeds and is stored.
TEST_F(StoreFaultsTest, RefusedWriteLeavesLaterWritesAlone) {
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "big", 20 * kMiB, 31));
    mount();
    UniqueFd a(::open(fx.path("big").c_str(), O_RDWR));
    UniqueFd b(::open(fx.path("big").c_str(), O_RDWR));
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);
    errno = 0;
    EXPECT_EQ(::pwrite(a.get(), "Z", 1, 20 * kMiB), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::pwrite(b.get(), "Y", 1, kMiB), 1);
    EXPECT_EQ(::pwrite(a.get(), "X", 1, kMiB + 1), 1);
    EXPECT_EQ(a.reset(), 0);
    EXPECT_EQ(b.reset(), 0);
    std::string want = pattern_bytes(31, 0, 20 * kMiB);
    want[kMiB] = 'Y';
    want[kMiB + 1] = 'X';
    // When the kernel's release of `a` comes after the close of `b`, that release uploads.
    std::optional<std::string> got = stored("big");
    for (int i = 0; i < 100 && got && *got != want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = stored("big");
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), want.size());
    EXPECT_TRUE(*got == want);
}

// A background append failure reaches the writer's next write even though a read of the file
// succeeded in between; nothing written after it is stored as if the failed bytes never were.
TEST_F(StoreFaultsTest, FailedAppendReachesTheWriterAfterARead) {
    mount({"append_mode=auto"});
    UniqueFd fd(::open(fx.path("log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::write(fd.get(), "line1\n", 6), 6);
    for (int i = 0; i < 100 && stored("log") != "line1\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(stored("log"), "line1\n");
    ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"AppendObject","status":500})"));
    ASSERT_EQ(::write(fd.get(), "line2\n", 6), 6);
    // The buffered append goes out within its flush interval and fails after its retries.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (fx.log_text().find("failed to append object key=log") == std::string::npos &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(fx.sh("cat log"), "line1\n");
    ASSERT_TRUE(fx.emulator().clear_faults());
    errno = 0;
    const ssize_t n = ::write(fd.get(), "line3\n", 6);
    const int close_rc = fd.reset();
    EXPECT_TRUE(n == -1 || close_rc == -1) << "the failed append was not reported";
    EXPECT_NE(stored("log"), "line1\nline3\n");
}

}  // namespace
}  // namespace zarvo::tov::test
