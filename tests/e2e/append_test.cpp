// Logs that grow by appending, through a mount with append_mode=auto: shell appends, a
// long-running writer seen growing from the store, the request cost with and without the
// append buffer, another client appending or deleting meanwhile, a rename of the open log, and
// writes into the middle of an appendable file, which are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mount_fixture.h"
#include "support/store_objects.h"

namespace zarvo::tov::test {
namespace {

using Clock = std::chrono::steady_clock;

class AppendE2eTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    void mount(std::vector<std::string> options = {}) {
        options.push_back("append_mode=auto");
        ASSERT_TRUE(fx.mount(fx.bucket(), options)) << fx.daemon_stderr();
    }

    std::optional<std::string> stored(const std::string& key) {
        return get_object(fx.emulator(), fx.bucket(), key);
    }

    // Polls the store until KEY holds `want`; the time it took, or nothing after 10 s.
    std::optional<Clock::duration> wait_stored(const std::string& key, const std::string& want) {
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(10)) {
            if (stored(key) == want) return Clock::now() - start;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    int open_append(const std::string& name) {
        return ::open(fx.path(name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }

    static bool write_all(int fd, const std::string& data) {
        return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }

    MountFixture fx;
};

// `echo line >> log`, each through a new open: the object grows by appends, never rewritten.
TEST_F(AppendE2eTest, ShellAppendsThroughNewOpens) {
    mount();
    ASSERT_TRUE(fx.emulator().reset_stats());
    std::string want;
    for (int i = 0; i < 10; ++i) {
        int status = -1;
        fx.sh("echo line" + std::to_string(i) + " >> log", &status);
        ASSERT_EQ(status, 0);
        want += "line" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(stored("log"), want);
    EXPECT_EQ(fx.sh("cat log"), want);
    EXPECT_EQ(fx.count("PutObject"), 0u);
    EXPECT_EQ(fx.count("InitMultipartUpload"), 0u);
    EXPECT_GE(fx.count("AppendObject"), 11u);  // the creation and at least one per append
}

// A writer that keeps its log open and writes a line every 100 ms: another client reading the
// store sees every line arrive while the file stays open, and the content is the lines in order.
TEST_F(AppendE2eTest, LongRunningWriterIsSeenGrowing) {
    mount();
    const int fd = open_append("service.log");
    ASSERT_GE(fd, 0);
    std::string want;
    Clock::duration slowest{};
    for (int i = 0; i < 15; ++i) {
        const std::string line = "event " + std::to_string(i) + "\n";
        ASSERT_TRUE(write_all(fd, line));
        want += line;
        auto seen = wait_stored("service.log", want);
        ASSERT_TRUE(seen.has_value()) << "line " << i << " never reached the store";
        slowest = std::max(slowest, *seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::testing::Test::RecordProperty(
        "slowest_visible_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(stored("service.log"), want);
}

struct CostCase {
    const char* name;
    std::vector<std::string> options;
    bool one_per_write;
};

class AppendCostTest : public AppendE2eTest, public ::testing::WithParamInterface<CostCase> {};

// 200 small writes through one open: without a buffer each is one append request; with the
// default buffer they are gathered into a few.
TEST_P(AppendCostTest, AppendRequestsPerWrite) {
    const CostCase& c = GetParam();
    mount(c.options);
    const int fd = open_append("cost.log");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fx.emulator().reset_stats());
    std::string want;
    for (int i = 0; i < 200; ++i) {
        const std::string line = "record " + std::to_string(i) + "\n";
        ASSERT_TRUE(write_all(fd, line));
        want += line;
    }
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(stored("cost.log"), want);
    const std::uint64_t appends = fx.count("AppendObject");
    ::testing::Test::RecordProperty("append_requests", std::to_string(appends));
    if (c.one_per_write) {
        EXPECT_EQ(appends, 200u);
    } else {
        EXPECT_GE(appends, 1u);
        EXPECT_LE(appends, 20u);
    }
}

INSTANTIATE_TEST_SUITE_P(Buffers, AppendCostTest,
                         ::testing::Values(CostCase{"Unbuffered", {"append_buffer_size=0"}, true},
                                           CostCase{"DefaultBuffer", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another client appends between two of our appends: our next append recovers the offset and
// both clients' lines stay, in the order the store took them.
TEST_F(AppendE2eTest, AnotherClientAppendsMeanwhile) {
    mount({"append_buffer_size=0"});
    const int fd = open_append("shared.log");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, "ours 1\n"));
    ASSERT_TRUE(append_object(fx.emulator(), fx.bucket(), "shared.log", "theirs 1\n", 7));
    ASSERT_TRUE(write_all(fd, "ours 2\n"));
    // The kernel's idea of the end (14) is now behind the object's (23): an O_APPEND write
    // still goes to the end.
    ASSERT_TRUE(write_all(fd, "ours 3\n"));
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(stored("shared.log"), "ours 1\ntheirs 1\nours 2\nours 3\n");
}

// The object is deleted by another client while we append: the writer starts it anew at 0.
TEST_F(AppendE2eTest, DeletedMeanwhileRestartsAtZero) {
    mount({"append_buffer_size=0"});
    const int fd = open_append("gone.log");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, "before delete\n"));
    ASSERT_TRUE(delete_object(fx.emulator(), fx.bucket(), "gone.log"));
    ASSERT_TRUE(write_all(fd, "after delete\n"));
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(stored("gone.log"), "after delete\n");
}

// An append carried out by the store but answered too late is sent again and refused (the
// offset moved); the daemon then reads the object's tail to see whether its bytes are there.
// When that read fails too, the check is repeated; when it still cannot tell, the writer gets
// EIO and nothing is appended: the bytes are never stored twice.
TEST_F(AppendE2eTest, LateAppendWhoseCheckFailsIsNeverStoredTwice) {
    struct Case {
        const char* name;
        int failed_gets;  // GETs answered 503 after the late append
        bool write_ok;    // whether the write of line-2 (and then line-3) succeeds
    } cases[] = {
        {"check fails a while", 6, true},
        {"check keeps failing", 1000, false},
    };
    mount({"append_buffer_size=0", "client_timeout_ms_1st=1000"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("late-") + std::to_string(c.failed_gets) + ".log";
        const int fd = open_append(name);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, "line-1\n"));
        ASSERT_TRUE(fx.emulator().set_faults(
            R"([{"op":"AppendObject","count":1,"delay_ms":2500},)"
            R"({"op":"GetObject","status":503,"count":)" +
            std::to_string(c.failed_gets) + "}]"));
        errno = 0;
        const bool second = write_all(fd, "line-2\n");
        const int second_err = errno;
        ASSERT_TRUE(fx.emulator().clear_faults());
        EXPECT_EQ(second, c.write_ok) << std::strerror(second_err);
        if (c.write_ok) {
            EXPECT_TRUE(write_all(fd, "line-3\n"));
            EXPECT_EQ(::close(fd), 0);
            EXPECT_EQ(stored(name), std::string("line-1\nline-2\nline-3\n"));
        } else {
            EXPECT_EQ(second_err, EIO);
            // The failure stays: the writer is not told later bytes were stored.
            EXPECT_FALSE(write_all(fd, "line-3\n"));
            EXPECT_NE(::close(fd), 0);
            EXPECT_EQ(stored(name), std::string("line-1\nline-2\n"));
        }
    }
}

// An unlinked file's object goes before its last close when a directory is made under its
// name, or when its directory is removed. An append of it that was out then ends before the
// delete, so no repeat of it makes the object anew (beside the new directory, or bringing the
// removed one back).
TEST_F(AppendE2eTest, ObjectOfAFileUnlinkedWhileAppendingGoesForGood) {
    mount();
    ASSERT_EQ(::mkdir(fx.path("d").c_str(), 0755), 0);
    struct Case {
        const char* file;
        std::function<int()> call;
        const char* gone;  // the key that must be absent afterwards
        bool dir_stays;
    } cases[] = {
        {"c", [&] { return ::mkdir(fx.path("c").c_str(), 0755); }, "c", true},
        {"d/f", [&] { return ::rmdir(fx.path("d").c_str()); }, "d/f", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const int fd = open_append(c.file);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, "lost answer\n"));
        // The first append is applied, but its answer comes late and is lost: it is sent again.
        ASSERT_TRUE(fx.emulator().set_faults(
            R"({"op":"AppendObject","delay_ms":300,"drop_connection":true,"count":1})"));
        // A read flushes the appends of the file first.
        const int reader = ::open(fx.path(c.file).c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
        std::thread flusher([&] {
            char buf[64];
            (void)::pread(reader, buf, sizeof buf, 0);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(::unlink(fx.path(c.file).c_str()), 0);
        EXPECT_EQ(c.call(), 0);
        flusher.join();
        ::close(reader);
        ::close(fd);
        ASSERT_TRUE(fx.emulator().clear_faults());
        EXPECT_EQ(stored(c.gone), std::nullopt);
        struct stat st {};
        const int rc = ::stat(fx.path(c.file).c_str(), &st);
        if (c.dir_stays) {
            ASSERT_EQ(rc, 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            EXPECT_NE(rc, 0);
        }
    }
}

// Renamed while open for appending: later appends land under the new key.
TEST_F(AppendE2eTest, RenameWhileAppending) {
    mount();
    const int fd = open_append("old.log");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, "one\n"));
    ASSERT_TRUE(wait_stored("old.log", "one\n").has_value());
    ASSERT_EQ(std::rename(fx.path("old.log").c_str(), fx.path("new.log").c_str()), 0);
    ASSERT_TRUE(write_all(fd, "two\n"));
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(stored("new.log"), "one\ntwo\n");
    EXPECT_EQ(stored("old.log"), std::nullopt);
}

struct MiddleCase {
    const char* name;
    off_t offset;  // from the start; -1: the current end
    int want_errno;
};

class MiddleWriteTest : public AppendE2eTest, public ::testing::WithParamInterface<MiddleCase> {};

// A write that is not at the end of an appendable file would be misplaced by the store: it is
// refused with ESPIPE and the stored object is unchanged. A write at the end is an append.
TEST_P(MiddleWriteTest, OnlyTheEndAcceptsWrites) {
    const MiddleCase& c = GetParam();
    mount({"append_buffer_size=0"});
    int status = -1;
    fx.sh("echo header >> table.log && echo row >> table.log", &status);
    ASSERT_EQ(status, 0);
    const std::string before = "header\nrow\n";
    ASSERT_EQ(stored("table.log"), before);

    const int fd = ::open(fx.path("table.log").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t at = c.offset < 0 ? static_cast<off_t>(before.size()) : c.offset;
    const ssize_t n = ::pwrite(fd, "HEAD", 4, at);
    const int err = errno;
    EXPECT_EQ(::close(fd), 0);
    if (c.want_errno == 0) {
        EXPECT_EQ(n, 4);
        EXPECT_EQ(stored("table.log"), before + "HEAD");
    } else {
        EXPECT_EQ(n, -1);
        EXPECT_EQ(err, c.want_errno);
        EXPECT_EQ(stored("table.log"), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Offsets, MiddleWriteTest,
                         ::testing::Values(MiddleCase{"HeaderRewrite", 0, ESPIPE},
                                           MiddleCase{"IntoTheMiddle", 3, ESPIPE},
                                           MiddleCase{"PastTheEnd", 100, ESPIPE},
                                           MiddleCase{"AtTheEnd", -1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// With append_auto_convert, an open with O_TRUNC and O_APPEND turns an ordinary object into an
// empty appendable one; without it the object stays ordinary and is rewritten at close.
TEST_F(AppendE2eTest, AutoConvertOnTruncatingAppend) {
    for (bool convert : {true, false}) {
        SCOPED_TRACE(convert ? "convert" : "keep");
        if (!convert) fx.unmount();
        ASSERT_TRUE(fx.put("plain.log", "old content\n"));
        mount({std::string("append_auto_convert=") + (convert ? "on" : "off")});
        ASSERT_TRUE(fx.emulator().reset_stats());
        const int fd = ::open(fx.path("plain.log").c_str(), O_WRONLY | O_TRUNC | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, "fresh\n"));
        EXPECT_EQ(::close(fd), 0);
        EXPECT_EQ(stored("plain.log"), "fresh\n");
        EXPECT_EQ(fx.count("AppendObject") >= 2, convert);
        EXPECT_EQ(fx.count("PutObject"), convert ? 0u : 1u);
    }
}

// dd seek= into an existing log fails loudly instead of corrupting it.
TEST_F(AppendE2eTest, DdSeekIsRefused) {
    mount();
    int status = -1;
    fx.sh("printf 'aaaa\\nbbbb\\n' >> dd.log", &status);
    ASSERT_EQ(status, 0);
    const std::string err =
        fx.sh("printf XX | dd of=dd.log bs=1 seek=2 conv=notrunc status=none 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("Illegal seek"), std::string::npos) << err;
    EXPECT_EQ(stored("dd.log"), "aaaa\nbbbb\n");
}

}  // namespace
}  // namespace zarvo::tov::test
