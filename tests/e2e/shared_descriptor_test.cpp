// One open file written through descriptors that several processes share: the commands of a
// shell redirection, a writer's children that inherit its descriptor. Each process's close sends
// a FLUSH; only the opener's ends the file, so the object holds every byte any of them wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/temp_dir.h"

extern char** environ;

namespace zarvo::tov::test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class SharedDescriptorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
        ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    }

    // Local files part1..part3 of `size` bytes each, different content; returns their
    // concatenation.
    std::string make_parts(std::uint64_t size) {
        std::string all;
        for (int i = 1; i <= 3; ++i) {
            std::string bytes = pattern_bytes(static_cast<std::uint64_t>(40 + i), 0, size);
            std::ofstream(local / ("part" + std::to_string(i)), std::ios::binary) << bytes;
            all += bytes;
        }
        return all;
    }

    // Writes `data` through `fd` in 1 MiB writes; false on a short or failed write.
    static bool write_all(int fd, const std::string& data) {
        for (std::size_t off = 0; off < data.size(); off += kMiB) {
            const std::size_t n = std::min<std::size_t>(kMiB, data.size() - off);
            if (::write(fd, data.data() + off, n) != static_cast<ssize_t>(n)) return false;
        }
        return true;
    }

    // Whether the object holds exactly `want` (without printing megabytes on failure).
    ::testing::AssertionResult stored_is(const std::string& key, const std::string& want) {
        std::optional<std::string> got = get_object(fx.emulator(), fx.bucket(), key);
        if (!got) return ::testing::AssertionFailure() << key << " is not stored";
        if (got->size() != want.size()) {
            return ::testing::AssertionFailure()
                   << key << " holds " << got->size() << " bytes, want " << want.size();
        }
        for (std::size_t i = 0; i < want.size(); ++i) {
            if ((*got)[i] != want[i]) {
                return ::testing::AssertionFailure() << key << " differs at byte " << i;
            }
        }
        return ::testing::AssertionSuccess();
    }

    MountFixture fx;
    TempDir local{"tovfs2-shared-src"};
};

// Shell constructs that run several commands with one redirection, for a file held in memory
// (5 MiB parts) and for one streamed in parts (20 MiB parts).
TEST_F(SharedDescriptorTest, ShellRedirectionOfSeveralCommandsStoresAllOfThem) {
    struct Case {
        const char* name;
        const char* command;  // P is the directory of the parts
        int parts;            // how many of part1..part3 the command writes, in order
    };
    const std::vector<Case> cases = {
        {"group", "{ cat $P/part1; cat $P/part2; } > OUT", 2},
        {"head", "{ head -c $S $P/part1; head -c $S $P/part2; } > OUT", 2},
        {"loop", "for i in 1 2 3; do cat $P/part$i; done > OUT", 3},
        {"subshell_tee", "( cat $P/part1; cat $P/part2 ) | tee OUT >/dev/null", 2},
        {"sh_c", "sh -c 'cat $P/part1; cat $P/part2; cat $P/part3' > OUT", 3},
    };
    for (std::uint64_t size : {5 * kMiB, 20 * kMiB}) {
        const std::string all = make_parts(size);
        for (const Case& c : cases) {
            const std::string out = std::string(c.name) + "_" + std::to_string(size / kMiB);
            SCOPED_TRACE(out);
            std::string cmd = std::string("export P='") + local.path().string() +
                              "' S=" + std::to_string(size) + "; " + c.command;
            cmd.replace(cmd.find("OUT"), 3, out);
            int status = -1;
            fx.sh("set -e; " + cmd, &status);
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(stored_is(out, all.substr(0, size * static_cast<std::uint64_t>(c.parts))));
        }
    }
}

// A writer that starts a program halfway: the child's copy of the descriptor is closed at its
// exec (close-on-exec) or exit, and the writer goes on writing.
TEST_F(SharedDescriptorTest, ChildProgramDoesNotEndTheWritersFile) {
    const std::string head = pattern_bytes(51, 0, 20 * kMiB);
    const std::string tail = pattern_bytes(52, 0, 10 * kMiB);
    for (bool cloexec : {true, false}) {
        const std::string name = cloexec ? "spawn_cloexec.bin" : "spawn_inherit.bin";
        SCOPED_TRACE(name);
        int fd = ::open(fx.path(name).c_str(),
                        O_CREAT | O_WRONLY | O_TRUNC | (cloexec ? O_CLOEXEC : 0), 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, head));
        pid_t child = -1;
        char true_prog[] = "true";
        char* argv[] = {true_prog, nullptr};
        ASSERT_EQ(::posix_spawnp(&child, "true", nullptr, nullptr, argv, environ), 0);
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(write_all(fd, tail));
        EXPECT_EQ(::close(fd), 0);
        EXPECT_TRUE(stored_is(name, head + tail));
    }
}

// The same with a Python writer, the way the fault was first seen.
TEST_F(SharedDescriptorTest, PythonWriterRunningASubprocess) {
    int status = -1;
    fx.sh("command -v python3 >/dev/null", &status);
    if (status != 0) GTEST_SKIP() << "python3 not installed";
    const std::string script =
        "import subprocess\n"
        "with open('py.bin', 'wb') as f:\n"
        "    f.write(bytes(range(256)) * (80 * 1024))\n"  // 20 MiB
        "    subprocess.run(['true'], check=True)\n"
        "    f.write(bytes(range(255, -1, -1)) * (40 * 1024))\n";  // 10 MiB
    fx.sh("python3 -c \"" + script + "\"", &status);
    ASSERT_EQ(status, 0);
    std::string want;
    for (int i = 0; i < 80 * 1024; ++i) {
        for (int b = 0; b < 256; ++b) want += static_cast<char>(b);
    }
    for (int i = 0; i < 40 * 1024; ++i) {
        for (int b = 255; b >= 0; --b) want += static_cast<char>(b);
    }
    EXPECT_TRUE(stored_is("py.bin", want));
}

// A forked child writes its own part through the inherited descriptor and exits; the parent
// writes the rest and closes. Small (memory) and streamed files.
TEST_F(SharedDescriptorTest, ForkedChildWritesItsPartAndExits) {
    for (std::uint64_t size : {2 * kMiB, 12 * kMiB}) {
        const std::string name = "fork_" + std::to_string(size / kMiB) + ".bin";
        SCOPED_TRACE(name);
        const std::string a = pattern_bytes(61, 0, size);
        const std::string b = pattern_bytes(62, 0, size);
        const std::string c = pattern_bytes(63, 0, size);
        int fd = ::open(fx.path(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, a));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(write_all(fd, b) ? 0 : 1);
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(write_all(fd, c));
        EXPECT_EQ(::close(fd), 0);
        EXPECT_TRUE(stored_is(name, a + b + c));
    }
}

}  // namespace
}  // namespace zarvo::tov::test
