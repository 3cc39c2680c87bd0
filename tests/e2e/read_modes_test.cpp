// Mount modes seen from readers: a read-only mount refuses every way of writing but reads,
// direct I/O bypasses the kernel page cache, and fallocate is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/unique_fd.h"

namespace zarvo::tov::test {
namespace {

// Each test mounts with its own options; SetUp stops the test before any mount when the emulator
// failed to start.
class ReadModesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    // errno of open(2), 0 when it succeeded.
    int open_errno(const std::string& rel, int flags) {
        UniqueFd fd(::open(fx.path(rel).c_str(), flags));
        // errno is only read when the open failed, so a successful open reports 0 whatever errno
        // held before.
        return fd.ok() ? 0 : errno;
    }

    // Sums the emulator's counters for every request kind that changes the store; read after
    // reset_stats, any nonzero total means the mount wrote something.
    std::uint64_t store_writes() {
        std::uint64_t n = 0;
        for (const char* op : {"PutObject", "AppendObject", "DeleteObject", "InitMultipartUpload",
                               "UploadPart", "RenameObject"}) {
            n += fx.count(op);
        }
        return n;
    }

    MountFixture fx;
};

TEST_F(ReadModesTest, ReadOnlyMountRefusesWritesAndServesReads) {
    constexpr std::uint64_t kSize = 70000;
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "file", kSize, 9));
    // Both spellings of the read-only option must behave alike; each round mounts, checks and
    // unmounts, so the next option starts on a fresh mount.
    for (const char* option : {"ro", "tov.fs.read_only"}) {
        SCOPED_TRACE(option);
        ASSERT_TRUE(fx.mount(fx.bucket(), {option})) << fx.daemon_stderr();
        ASSERT_TRUE(fx.emulator().reset_stats());

        // Opening read-write still succeeds on a read-only mount; the refusal comes at write and
        // fallocate, both with EROFS.
        UniqueFd rw(::open(fx.path("file").c_str(), O_RDWR));
        ASSERT_TRUE(rw.ok()) << std::strerror(errno);
        EXPECT_EQ(::write(rw.get(), "x", 1), -1);
        EXPECT_EQ(errno, EROFS);
        EXPECT_EQ(::fallocate(rw.get(), 0, 0, 4096), -1);
        EXPECT_EQ(errno, EROFS);
        rw.reset();

        struct {
            const char* name;
            int flags;
        } refused[] = {{"O_WRONLY", O_WRONLY},
                       {"O_WRONLY|O_TRUNC", O_WRONLY | O_TRUNC},
                       {"O_RDWR|O_TRUNC", O_RDWR | O_TRUNC},
                       {"O_RDONLY|O_TRUNC", O_RDONLY | O_TRUNC}};
        // Every open that asks for writing or truncation fails at open time, even
        // O_RDONLY|O_TRUNC.
        for (const auto& c : refused) EXPECT_EQ(open_errno("file", c.flags), EROFS) << c.name;

        EXPECT_EQ(check_pattern_command("cat '" + fx.path("file") + "'", 9, kSize), "");
        // Counters were reset right after mounting, so this covers the refused calls and the cat.
        EXPECT_EQ(store_writes(), 0u);
        fx.unmount();
    }
}

// Two passes over one open file with every daemon read a ranged GET (preload off): with the
// page cache the second pass never reaches the daemon; with direct I/O it does.
TEST_F(ReadModesTest, DirectIoBypassesPageCache) {
    // 77 bytes past 256 KiB, so the file's last read is a partial one.
    constexpr std::uint64_t kSize = 256 * 1024 + 77;
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "file", kSize, 3));
    struct {
        const char* name;
        std::vector<std::string> options;
        bool second_pass_reaches_store;
    } cases[] = {{"page-cache", {"preload_strategy=off"}, false},
                 {"direct_io", {"preload_strategy=off", "direct_io"}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fx.mount(fx.bucket(), c.options)) << fx.daemon_stderr();
        UniqueFd fd(::open(fx.path("file").c_str(), O_RDONLY));
        ASSERT_TRUE(fd.ok()) << std::strerror(errno);
        ASSERT_EQ(check_pattern_fd(fd.get(), 3, kSize), "");
        // Reset after the first pass so only the second pass's requests are counted.
        ASSERT_TRUE(fx.emulator().reset_stats());
        // Rewinds the same descriptor rather than reopening, so the second pass reads through the
        // file already open.
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
        ASSERT_EQ(check_pattern_fd(fd.get(), 3, kSize), "");
        // Only whether any GET reached the store matters, not how many.
        EXPECT_EQ(fx.count("GetObject") > 0, c.second_pass_reaches_store)
            << fx.count("GetObject") << " GetObject requests";
        // Closed before unmounting so no file of the mount is still open.
        fd.reset();
        fx.unmount();
    }
}

TEST_F(ReadModesTest, FallocateIsNotSupported) {
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "file", 1000, 1));
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    UniqueFd fd(::open(fx.path("file").c_str(), O_RDWR));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    EXPECT_EQ(::fallocate(fd.get(), 0, 0, 4096), -1);
    // On a writable mount fallocate fails with EOPNOTSUPP, where the read-only mount gave EROFS.
    EXPECT_EQ(errno, EOPNOTSUPP);
}

}  // namespace
}  // namespace zarvo::tov::test
