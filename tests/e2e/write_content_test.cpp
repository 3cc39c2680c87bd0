// Files written through the mount with ordinary tools reach the store byte for byte: copies of
// every size class, in-place edits of small files, truncation, renames of open files, and
// close(2) returning only once the object is stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/temp_dir.h"

namespace zarvo::tov::test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kPart = 16 * kMiB;  // the default part size

// Writes `size` bytes of the pattern of `seed` to a local file.
void write_local_pattern(const std::string& path, std::uint64_t seed, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(4 * kMiB);
    for (std::uint64_t off = 0; off < size; off += chunk.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - off));
        pattern_fill(seed, off, chunk.data(), n);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
    }
}

class WriteContentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
        ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    }

    std::optional<std::string> stored(const std::string& key) {
        return get_object(fx.emulator(), fx.bucket(), key);
    }

    // A file closed without writes is stored by the release that follows close(2).
    std::optional<std::string> stored_soon(const std::string& key) {
        for (int i = 0; i < 100; ++i) {
            if (auto data = stored(key)) return data;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Waits (bounded) until the emulator has had a request of `op` since its counters were reset.
    bool received(const std::string& op) {
        for (int i = 0; i < 3000 && fx.count(op) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fx.count(op) > 0;
    }

    MountFixture fx;
    TempDir local{"tovfs2-write-src"};
};

TEST_F(WriteContentTest, CopiesOfEverySizeClassAreStoredIdentically) {
    const std::vector<std::uint64_t> sizes = {0, 1, kPart - 1, kPart, kPart + 1, 100 * kMiB};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::uint64_t size = sizes[i];
        const std::uint64_t seed = 100 + i;
        const std::string name = "copy_" + std::to_string(size);
        SCOPED_TRACE(name);
        write_local_pattern((local / name).string(), seed, size);
        int status = -1;
        fx.sh("cp '" + (local / name).string() + "' " + name, &status);
        ASSERT_EQ(status, 0);
        // Checked the moment cp has returned: close(2) waited for the upload. An empty copy
        // writes nothing, and a file closed without writes is stored by the release that
        // follows close(2).
        if (size == 0) {
            ASSERT_TRUE(stored_soon(name).has_value());
        }
        EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), name, seed, size), "");
        EXPECT_EQ(check_pattern_file(fx.path(name), seed, size), "");
    }
    EXPECT_NE(fx.emulator().stats_text().find("\"uploads_in_progress\":0"), std::string::npos)
        << fx.emulator().stats_text();
}

TEST_F(WriteContentTest, MemoryFilesTakeWritesAnywhere) {
    const std::string path = fx.path("mem.bin");
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string a(100, 'a');
    const std::string b(20, 'b');
    const std::string c(10, 'c');
    EXPECT_EQ(::pwrite(fd, a.data(), a.size(), 0), 100);
    EXPECT_EQ(::pwrite(fd, b.data(), b.size(), 50), 20);    // overwrite inside
    EXPECT_EQ(::pwrite(fd, c.data(), c.size(), 200), 10);   // past the end: a hole
    ASSERT_EQ(::close(fd), 0);
    std::string want = a;
    want.replace(50, 20, b);
    want += std::string(100, '\0') + c;
    EXPECT_EQ(stored("mem.bin"), want);
    EXPECT_EQ(fx.sh("cat mem.bin"), want);

    // Appending with >> to an existing small file, then rewriting it with >.
    ASSERT_TRUE(fx.put("log.txt", "one\n"));
    int status = -1;
    fx.sh("echo two >> log.txt && echo three >> log.txt", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stored("log.txt"), "one\ntwo\nthree\n");
    fx.sh("printf fresh > log.txt", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stored("log.txt"), "fresh");
    EXPECT_EQ(fx.sh("cat log.txt"), "fresh");
}

// A file below one part written from its start in many small pieces (more than
// seq_write_count of them) stays a memory file: a program that writes a body and then goes back
// to patch its header reads it back, patches it and cuts it to size, with or without a
// write-ahead window.
TEST_F(WriteContentTest, SmallFileWrittenInSmallPiecesTakesWritesAnywhere) {
    constexpr std::uint64_t kSize = 8 * kMiB;
    constexpr std::size_t kPiece = 4096;
    for (const char* window : {"write_ahead_window=0", "write_ahead_window=4"}) {
        SCOPED_TRACE(window);
        fx.unmount();
        ASSERT_TRUE(fx.mount(fx.bucket(), {window})) << fx.daemon_stderr();
        const std::string name = std::string("pieces-") + window;
        int fd = ::open(fx.path(name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string want = pattern_bytes(21, 0, kSize);
        for (std::uint64_t off = 0; off < kSize; off += kPiece) {
            ASSERT_EQ(::write(fd, want.data() + off, kPiece), static_cast<ssize_t>(kPiece)) << off;
        }
        const std::string header(64, 'H');
        EXPECT_EQ(::pwrite(fd, header.data(), header.size(), 0), 64) << std::strerror(errno);
        want.replace(0, header.size(), header);
        std::string back(kPiece, '\0');
        EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(kPiece))
            << std::strerror(errno);
        EXPECT_TRUE(back == want.substr(0, kPiece));
        EXPECT_EQ(::ftruncate(fd, 6 * kMiB), 0) << std::strerror(errno);
        want.resize(6 * kMiB);
        ASSERT_EQ(::close(fd), 0);
        const std::optional<std::string> got = stored(name);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), want.size());
        EXPECT_TRUE(*got == want);
    }
}

TEST_F(WriteContentTest, TruncationBySize) {
    ASSERT_TRUE(fx.put("t.txt", "0123456789"));
    int status = -1;
    fx.sh("truncate -s 4 t.txt", &status);  // a file that fits in memory: any size
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stored("t.txt"), "0123");
    fx.sh("truncate -s 8 t.txt", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stored("t.txt"), std::string("0123") + std::string(4, '\0'));
    fx.sh("truncate -s 0 t.txt", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stored("t.txt"), "");
    EXPECT_EQ(fx.sh("stat -c %s t.txt"), "0\n");

    // Above the memory-file limit only emptying is possible.
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "big", 20 * kMiB, 7));
    fx.sh("truncate -s 1M big 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "big", 7, 20 * kMiB), "");
    fx.sh("truncate -s 0 big", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stored("big").value_or("absent").size(), 0u);
}

TEST_F(WriteContentTest, StreamingFilesRefuseWritesOutOfOrder) {
    constexpr std::uint64_t kLarge = 40 * kMiB;
    ASSERT_TRUE(put_pattern(fx.emulator(), fx.bucket(), "large", kLarge, 9));
    int status = -1;
    // Beyond the memory-file limit an existing object cannot be edited in place.
    fx.sh("dd if=/dev/zero of=large bs=1k count=1 seek=20480 conv=notrunc 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "large", 9, kLarge), "");
    // Within it, the object is loaded and edited as a memory image.
    fx.sh("dd if=/dev/zero of=large bs=1k count=1 seek=5 conv=notrunc 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    const std::string edited = stored("large").value_or("");
    ASSERT_EQ(edited.size(), kLarge);
    EXPECT_EQ(edited.substr(5120, 1024), std::string(1024, '\0'));
    EXPECT_EQ(pattern_mismatch(9, 0, edited.data(), 5120), -1);
    EXPECT_EQ(pattern_mismatch(9, 6144, edited.data() + 6144, kLarge - 6144), -1);

    // A stream that jumps back: the jump fails with EINVAL, the stream itself is stored.
    const std::string path = fx.path("stream.bin");
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(kMiB);
    constexpr std::uint64_t kSize = 40 * kMiB;
    for (std::uint64_t off = 0; off < kSize; off += chunk.size()) {
        pattern_fill(11, off, chunk.data(), chunk.size());
        ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    errno = 0;
    EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "stream.bin", 11, kSize), "");
}

TEST_F(WriteContentTest, FileRenamedWhileOpenEndsAtTheNewKey) {
    // One small file (memory image) and one streaming through a multipart upload.
    for (std::uint64_t size : {std::uint64_t{5000}, 40 * kMiB}) {
        SCOPED_TRACE(size);
        const std::string from = "open_" + std::to_string(size);
        const std::string to = "moved_" + std::to_string(size);
        std::vector<char> data(size);
        pattern_fill(size, 0, data.data(), data.size());
        int fd = ::open(fx.path(from).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::size_t half = data.size() / 2;
        ASSERT_EQ(::write(fd, data.data(), half), static_cast<ssize_t>(half));
        ASSERT_EQ(std::rename(fx.path(from).c_str(), fx.path(to).c_str()), 0)
            << std::strerror(errno);
        ASSERT_EQ(::write(fd, data.data() + half, data.size() - half),
                  static_cast<ssize_t>(data.size() - half));
        EXPECT_EQ(::close(fd), 0);
        EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), to, size, size), "");
        EXPECT_EQ(stored(from), std::nullopt);
    }
}

// A file renamed while it streams completes its upload at its old name and moves the object on
// from there. What this mount does to the old name meanwhile (a new file stored there by its
// close or by the release after it, the name removed, another file renamed onto it) waits for
// that move: the stream ends whole at its new name, and the old name as the last change left it.
TEST_F(WriteContentTest, OldNameChangedWhileARenamedStreamCompletes) {
    constexpr std::uint64_t kSize = kPart + kMiB;
    auto write_file = [&](const std::string& name, const std::string& data) {
        const int fd = ::open(fx.path(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    };
    int created_fd = -1;
    struct Case {
        const char* name;
        std::function<void(const std::string& old_name)> before;  // before the stream's close
        std::function<void(const std::string& old_name)> during;  // while its completion answers
        std::optional<std::string> want_old;
    };
    const std::vector<Case> cases = {
        {"new file closed after writing", nullptr,
         [&](const std::string& old_name) { write_file(old_name, "new file"); }, "new file"},
        {"new empty file stored by its release",
         [&](const std::string& old_name) {
             created_fd = ::open(fx.path(old_name).c_str(), O_CREAT | O_RDONLY, 0644);
             ASSERT_GE(created_fd, 0) << std::strerror(errno);
         },
         [&](const std::string&) { ASSERT_EQ(::close(created_fd), 0); }, ""},
        {"old name removed", [&](const std::string& old_name) { write_file(old_name, "earlier"); },
         [&](const std::string& old_name) {
             ASSERT_EQ(::unlink(fx.path(old_name).c_str()), 0) << std::strerror(errno);
         },
         std::nullopt},
        {"other file renamed onto the old name",
         [&](const std::string& old_name) { write_file(old_name + ".other", "other file"); },
         [&](const std::string& old_name) {
             ASSERT_EQ(std::rename(fx.path(old_name + ".other").c_str(), fx.path(old_name).c_str()),
                       0)
                 << std::strerror(errno);
         },
         "other file"},
    };
    std::vector<char> chunk(kMiB);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string old_name = "stream" + std::to_string(i);
        const std::string new_name = old_name + ".moved";
        const int fd = ::open(fx.path(old_name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        for (std::uint64_t off = 0; off < kSize; off += chunk.size()) {
            pattern_fill(i, off, chunk.data(), chunk.size());
            ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        }
        ASSERT_EQ(std::rename(fx.path(old_name).c_str(), fx.path(new_name).c_str()), 0);
        if (c.before) c.before(old_name);

        // The completion is carried out at once and answered late.
        ASSERT_TRUE(fx.emulator().reset_stats());
        ASSERT_TRUE(fx.emulator().set_faults(
            R"({"op":"CompleteMultipartUpload","count":1,"delay_ms":2000})"));
        int close_rc = -1;
        std::thread closer([&] { close_rc = ::close(fd); });
        EXPECT_TRUE(received("CompleteMultipartUpload"));
        c.during(old_name);
        closer.join();
        EXPECT_EQ(close_rc, 0);

        EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), new_name, i, kSize), "");
        // A release stores its file after close(2) has returned.
        std::optional<std::string> old_data = stored(old_name);
        for (int t = 0; t < 750 && old_data != c.want_old; ++t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            old_data = stored(old_name);
        }
        EXPECT_EQ(old_data, c.want_old);
    }
}

// A small file renamed while its close stores it: the PUT lands at the old name and the object
// follows the rename; a new file written at the old name right after keeps its own data.
TEST_F(WriteContentTest, SmallFileRenamedWhileItsCloseStoresIt) {
    const int fd = ::open(fx.path("small").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "renamed file", 12), 12);
    // The PUT is carried out at once and answered late.
    ASSERT_TRUE(fx.emulator().reset_stats());
    ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"PutObject","count":1,"delay_ms":2000})"));
    int close_rc = -1;
    std::thread closer([&] { close_rc = ::close(fd); });
    EXPECT_TRUE(received("PutObject"));
    EXPECT_EQ(std::rename(fx.path("small").c_str(), fx.path("small.moved").c_str()), 0)
        << std::strerror(errno);
    const int fresh = ::open(fx.path("small").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fresh, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fresh, "new file", 8), 8);
    EXPECT_EQ(::close(fresh), 0);
    closer.join();
    EXPECT_EQ(close_rc, 0);
    EXPECT_EQ(stored("small.moved"), "renamed file");
    EXPECT_EQ(stored("small"), "new file");
}

TEST_F(WriteContentTest, ShellRedirectionStoresTheData) {
    int status = -1;
    // The shell closes its own copy of the descriptor before the command writes.
    fx.sh("printf data > redirected.txt && /bin/echo more >> redirected.txt", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stored("redirected.txt"), "datamore\n");
    fx.sh("{ printf a; sleep 0.1; printf b; } > grouped.txt", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stored("grouped.txt"), "ab");
    fx.sh("touch empty.txt", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stored_soon("empty.txt"), "");
}

TEST_F(WriteContentTest, DuplicatedDescriptorsUploadAtEachClose) {
    // A small file: each close after writes stores the file as it stands.
    int fd = ::open(fx.path("dup.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const int copy = ::dup(fd);
    ASSERT_GE(copy, 0);
    ASSERT_EQ(::write(fd, "first", 5), 5);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(stored("dup.txt"), "first");
    ASSERT_EQ(::write(copy, "+second", 7), 7);
    ASSERT_EQ(::close(copy), 0);
    EXPECT_EQ(stored("dup.txt"), "first+second");

    // A streamed file completed at one close cannot take more writes through another copy.
    fd = ::open(fx.path("dup.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const int stream_copy = ::dup(fd);
    std::vector<char> chunk(kMiB);
    constexpr std::uint64_t kSize = 20 * kMiB;
    for (std::uint64_t off = 0; off < kSize; off += chunk.size()) {
        pattern_fill(12, off, chunk.data(), chunk.size());
        ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "dup.bin", 12, kSize), "");
    errno = 0;
    EXPECT_EQ(::write(stream_copy, chunk.data(), chunk.size()), -1);
    EXPECT_EQ(errno, EIO);
    ::close(stream_copy);
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "dup.bin", 12, kSize), "");
}

// The kernel moves a written file's modification time itself; its change time follows once the
// attributes are taken again from what was stored, within the metadata cache time (1 s here).
TEST_F(WriteContentTest, ChangeTimeCatchesUpWithinTheMetadataCacheTime) {
    ASSERT_EQ(fx.sh("echo a > f; stat -c %Z f").empty(), false);
    const long created = std::stol(fx.sh("stat -c %Z f"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    fx.sh("echo b >> f");
    const long written = std::stol(fx.sh("stat -c %Y f"));
    EXPECT_GT(written, created);
    long changed = 0;
    for (int i = 0; i < 40 && changed != written; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        changed = std::stol(fx.sh("stat -c %Z f"));
    }
    EXPECT_EQ(changed, written);
}

}  // namespace
}  // namespace zarvo::tov::test
