// Reads follow the object in the store: a replaced object is read with its new content once
// the cached metadata has expired, and an object deleted behind an open descriptor stops
// being visible and readable once a lookup has found it gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/unique_fd.h"

namespace zarvo::tov::test {
namespace {

constexpr std::uint64_t kBlock = 1 << 20;
// Longer than meta_expires=1, so cached metadata is stale afterwards.
constexpr auto kPastExpiry = std::chrono::milliseconds(1600);

class ReadConsistencyTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    MountFixture fx;
};

TEST_F(ReadConsistencyTest, ReplacedObjectIsReadWithNewContent) {
    struct Case {
        const char* name;
        std::uint64_t old_size;
        std::uint64_t new_size;
        bool keep_open;  // a descriptor read before the change stays open throughout
    };
    const std::vector<Case> cases = {
        {"same-size", 3 * kBlock, 3 * kBlock, false},
        {"shorter", 3 * kBlock, kBlock + 5, false},
        {"longer", kBlock, 5 * kBlock + 3, false},
        {"same-size-held-open", 3 * kBlock, 3 * kBlock, true},
        {"shorter-held-open", 3 * kBlock, kBlock + 7, true},
        {"longer-held-open", kBlock + 1, 4 * kBlock + 9, true},
    };
    auto old_seed = [](size_t i) { return 100 + i; };
    auto new_seed = [](size_t i) { return 200 + i; };
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(
            put_pattern(fx.emulator(), fx.bucket(), cases[i].name, cases[i].old_size, old_seed(i)));
    }
    ASSERT_TRUE(fx.mount(fx.bucket(), {"meta_expires=1", "block_size=1M"})) << fx.daemon_stderr();

    std::vector<UniqueFd> held;
    std::vector<int> held_case;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string path = fx.path(cases[i].name);
        ASSERT_EQ(check_pattern_file(path, old_seed(i), cases[i].old_size), "");
        if (cases[i].keep_open) {
            held.emplace_back(::open(path.c_str(), O_RDONLY));
            held_case.push_back(static_cast<int>(i));
            ASSERT_TRUE(held.back().ok()) << std::strerror(errno);
            ASSERT_EQ(check_pattern_fd(held.back().get(), old_seed(i), cases[i].old_size), "");
        }
    }

    // A later second, so the new version also has a newer modification time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(
            put_pattern(fx.emulator(), fx.bucket(), cases[i].name, cases[i].new_size, new_seed(i)));
    }
    std::this_thread::sleep_for(kPastExpiry);

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(check_pattern_command("cat '" + fx.path(cases[i].name) + "'", new_seed(i),
                                        cases[i].new_size),
                  "");
    }
    // The descriptor that was open all along now reads the new version too.
    for (size_t k = 0; k < held.size(); ++k) {
        const Case& c = cases[held_case[k]];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::lseek(held[k].get(), 0, SEEK_SET), 0);
        EXPECT_EQ(check_pattern_fd(held[k].get(), new_seed(held_case[k]), c.new_size), "");
    }
}

// Another client replaces an object with one of the same size and the same stored time: only its
// entity tag tells them apart (the kernel drops pages by itself when it sees another size or
// time). The kernel keeps its pages across opens of an unchanged object, so they must go once
// the store shows the other version: a descriptor that was open all along reads the new bytes
// once a stat after meta_expires saw them, and so does a new open.
TEST_F(ReadConsistencyTest, ReplacedByAnObjectOfTheSameSizeAndTime) {
    constexpr std::uint64_t kSize = 3 * kBlock;
    const std::map<std::string, std::string> same_time = {{"tovfs-mtime", "1700000000"}};
    ASSERT_TRUE(fx.put("twin", pattern_bytes(41, 0, kSize), same_time));
    ASSERT_TRUE(fx.mount(fx.bucket(), {"meta_expires=1", "block_size=1M"})) << fx.daemon_stderr();
    const std::string path = fx.path("twin");
    // Twice, so that the second open keeps the pages of the first.
    ASSERT_EQ(check_pattern_command("cat '" + path + "'", 41, kSize), "");
    ASSERT_EQ(check_pattern_command("cat '" + path + "'", 41, kSize), "");
    UniqueFd held(::open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(held.ok()) << std::strerror(errno);
    ASSERT_EQ(check_pattern_fd(held.get(), 41, kSize), "");

    ASSERT_TRUE(fx.put("twin", pattern_bytes(42, 0, kSize), same_time));
    std::this_thread::sleep_for(kPastExpiry);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::lseek(held.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(check_pattern_fd(held.get(), 42, kSize), "");
    EXPECT_EQ(check_pattern_command("cat '" + path + "'", 42, kSize), "");
}

// What this mount writes is what it reads back: by a new open, and through a descriptor opened
// before the write (whose pages of the old bytes must not be served), with the page cache as
// with direct I/O, for a rewrite with O_TRUNC and for a write into the middle.
TEST_F(ReadConsistencyTest, WrittenHereIsReadBack) {
    constexpr std::uint64_t kOld = 100 << 10;
    constexpr std::uint64_t kNew = 150 << 10;
    struct Case {
        const char* name;
        bool direct_io;
        bool truncate;  // else 4 KiB written at 8 KiB
    } cases[] = {{"rewrite", false, true},
                 {"patch", false, false},
                 {"rewrite-direct", true, true},
                 {"patch-direct", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("back-") + c.name;
        const std::string old_bytes = pattern_bytes(51, 0, kOld);
        ASSERT_TRUE(fx.put(key, old_bytes));
        std::vector<std::string> options = {"meta_expires=60"};
        if (c.direct_io) options.push_back("direct_io");
        ASSERT_TRUE(fx.mount(fx.bucket(), options)) << fx.daemon_stderr();
        const std::string path = fx.path(key);
        ASSERT_EQ(fx.sh("cat '" + path + "'"), old_bytes);
        ASSERT_EQ(fx.sh("cat '" + path + "'"), old_bytes);
        UniqueFd reader(::open(path.c_str(), O_RDONLY));
        ASSERT_TRUE(reader.ok()) << std::strerror(errno);
        std::string got(kOld, '\0');
        ASSERT_EQ(::pread(reader.get(), got.data(), got.size(), 0), static_cast<ssize_t>(kOld));
        ASSERT_EQ(got, old_bytes);

        std::string want = old_bytes;
        {
            UniqueFd writer(::open(path.c_str(), c.truncate ? O_WRONLY | O_TRUNC : O_RDWR));
            ASSERT_TRUE(writer.ok()) << std::strerror(errno);
            if (c.truncate) {
                want = pattern_bytes(52, 0, kNew);
                ASSERT_EQ(::write(writer.get(), want.data(), want.size()),
                          static_cast<ssize_t>(want.size()));
            } else {
                const std::string patch = pattern_bytes(53, 0, 4096);
                want.replace(8192, patch.size(), patch);
                ASSERT_EQ(::pwrite(writer.get(), patch.data(), patch.size(), 8192),
                          static_cast<ssize_t>(patch.size()));
            }
            ASSERT_EQ(writer.reset(), 0);
        }
        got.assign(want.size() + 4096, '\0');
        ASSERT_EQ(::pread(reader.get(), got.data(), got.size(), 0),
                  static_cast<ssize_t>(want.size()));
        got.resize(want.size());
        EXPECT_EQ(got, want);
        reader.reset();
        EXPECT_EQ(fx.sh("cat '" + path + "'"), want);
        EXPECT_EQ(fx.sh("cat '" + path + "'"), want);
        EXPECT_EQ(get_object(fx.emulator(), fx.bucket(), key).value_or(""), want);
        fx.unmount();
    }
}

// A lookup after the metadata expired finds the object gone: the name disappears, and a
// descriptor opened before never returns stale data. Through the page cache the file now
// has size 0, so a read ends at once; with direct I/O the read reaches the daemon and fails
// with ENOENT.
TEST_F(ReadConsistencyTest, ObjectDeletedBehindOpenDescriptor) {
    constexpr std::uint64_t kSize = 8 * kBlock;
    struct {
        const char* name;
        bool direct_io;
    } cases[] = {{"page-cache", false}, {"direct_io", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("gone-") + c.name;
        ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), key, kSize, 5));
        std::vector<std::string> options = {"meta_expires=1", "block_size=1M"};
        if (c.direct_io) options.push_back("direct_io");
        ASSERT_TRUE(fx.mount(fx.bucket(), options)) << fx.daemon_stderr();
        const std::string path = fx.path(key);
        UniqueFd fd(::open(path.c_str(), O_RDONLY));
        ASSERT_TRUE(fd.ok()) << std::strerror(errno);
        std::vector<char> buf(4096);
        ASSERT_EQ(::pread(fd.get(), buf.data(), buf.size(), 0), 4096);
        ASSERT_EQ(pattern_mismatch(5, 0, buf.data(), buf.size()), -1);

        ASSERT_TRUE(delete_object(fx.emulator(), fx.bucket(), key));
        std::this_thread::sleep_for(kPastExpiry);

        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), -1);
        EXPECT_EQ(errno, ENOENT);
        UniqueFd reopened(::open(path.c_str(), O_RDONLY));
        EXPECT_FALSE(reopened.ok());
        EXPECT_EQ(errno, ENOENT);
        // Far from the first read, so no cache of the kernel's could answer it.
        const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), 6 * kBlock);
        if (c.direct_io) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, ENOENT);
        } else {
            EXPECT_EQ(n, 0);
            ASSERT_EQ(::fstat(fd.get(), &st), 0);
            EXPECT_EQ(st.st_size, 0);
        }
        fd.reset();
        fx.unmount();
    }
}

}  // namespace
}  // namespace zarvo::tov::test
