// What writing a file costs in store requests, how uploads survive a failing store, what a
// failed upload tells the writer, and how much memory a large copy takes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_watch.h"
#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/temp_dir.h"

namespace zarvo::tov::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// One mebibyte, 1048576 bytes; the shift is an int, but each size built from it here is multiplied
// as std::uint64_t, so 1024 * kMiB cannot overflow.
constexpr std::uint64_t kMiB = 1 << 20;

// Writes size bytes of the seeded pattern to a local file in 4 MiB chunks, passing pattern_fill
// each chunk's offset in the file along with the seed; for 5000 bytes the loop runs once with n =
// 5000, for 100 MiB it runs 25 times.
void write_local_pattern(const std::string& path, std::uint64_t seed, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(4 * kMiB);
    for (std::uint64_t off = 0; off < size; off += chunk.size()) {
        // The last chunk is shorter when size is not a multiple of 4 MiB; min keeps it to the
        // bytes left, so the file ends at exactly size bytes.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - off));
        pattern_fill(seed, off, chunk.data(), n);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
    }
}

Json::Value stats_json(EmulatorProcess& emulator) {
    Json::Value root;
    std::istringstream in(emulator.stats_text());
    Json::CharReaderBuilder builder;
    std::string errs;
    Json::parseFromStream(builder, in, &root, &errs);
    return root;
}

// The number of multipart uploads started but neither completed nor aborted, as the emulator
// reports it; the control tests show that a stats reset does not clear it.
std::uint64_t uploads_in_progress(EmulatorProcess& emulator) {
    return stats_json(emulator)["uploads_in_progress"].asUInt64();
}

// A writer that does not finish before the daemon under it is killed: 1 GiB from /dev/zero
// into `path`. Its pid, or -1.
pid_t start_gib_writer(const std::string& path) {
    // In the child, execlp replaces the process with dd, so _exit(127) runs only if that exec
    // fails; the parent gets the child's pid, or -1 when fork fails.
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::execlp("dd", "dd", "if=/dev/zero", ("of=" + path).c_str(), "bs=1M", "count=1024",
                 "status=none", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return writer;
}

// Polls `done` for up to a minute.
template <typename Done>
void wait_until(Done&& done) {
    // The deadline is fixed once and checks run 20 ms apart; on timeout the function returns
    // quietly, so callers check the condition themselves afterwards.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class WriteUploadTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    // cp of a local pattern file into the mount; the exit status.
    int cp(const std::string& name, std::uint64_t seed, std::uint64_t size) {
        // The source is written locally first, so all store traffic the tests count comes from
        // writing into the mount.
        write_local_pattern((local / name).string(), seed, size);
        int status = -1;
        // The destination is the bare name, relative to where fx.sh runs; cp's error output is
        // thrown away and only the exit status is kept.
        fx.sh("cp '" + (local / name).string() + "' " + name + " 2>/dev/null", &status);
        return status;
    }

    MountFixture fx;
    TempDir local{"tovfs2-upload-src"};
};

TEST_F(WriteUploadTest, RequestCostOfACopy) {
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    // Counters start from zero after mounting, so only the copy's requests are counted.
    ASSERT_TRUE(fx.emulator().reset_stats());
    ASSERT_EQ(cp("small", 1, 4096), 0);
    EXPECT_EQ(fx.count("PutObject"), 1u);
    EXPECT_EQ(fx.count("InitMultipartUpload"), 0u);

    ASSERT_TRUE(fx.emulator().reset_stats());
    ASSERT_EQ(cp("large", 2, 100 * kMiB), 0);
    EXPECT_EQ(fx.count("InitMultipartUpload"), 1u);
    // 100 MiB in 16 MiB parts: six full parts make 96 MiB and a seventh holds the last 4 MiB.
    EXPECT_EQ(fx.count("UploadPart"), 7u);  // 16 MiB parts
    EXPECT_EQ(fx.count("CompleteMultipartUpload"), 1u);
    EXPECT_EQ(fx.count("PutObject"), 0u);
}

TEST_F(WriteUploadTest, CopySurvivesOneInFiveUploadsFailing) {
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    // Each PutObject and each UploadPart fails with 503 one time in five; both copies must still
    // exit 0, so failed requests have to be retried.
    ASSERT_TRUE(
        fx.emulator().set_faults(R"([{"op":"PutObject","status":503,"probability":0.2},)"
                                 R"( {"op":"UploadPart","status":503,"probability":0.2}])"));
    ASSERT_TRUE(fx.emulator().reset_stats());
    // 100 MiB goes through the multipart path, the 5000-byte file next through the single
    // PutObject path.
    ASSERT_EQ(cp("faulty", 3, 100 * kMiB), 0);
    ASSERT_EQ(cp("faulty_small", 4, 5000), 0);
    ASSERT_TRUE(fx.emulator().clear_faults());
    // Faults are cleared before checking so the checks' own reads see no errors; an empty string
    // means the stored bytes match the pattern.
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "faulty", 3, 100 * kMiB), "");
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "faulty_small", 4, 5000), "");
    // Retried parts must not leave a multipart upload open in the store.
    EXPECT_EQ(uploads_in_progress(fx.emulator()), 0u);
}

TEST_F(WriteUploadTest, FailedUploadsReachTheWriter) {
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();

    // With no probability or count, this fault hits every PutObject until cleared, so no retry can
    // succeed and cp must report failure.
    ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"PutObject","status":500})"));
    EXPECT_NE(cp("put_fails", 5, 4096), 0);
    ASSERT_TRUE(fx.emulator().clear_faults());
    // A failed upload leaves no object, which check_store_pattern reports as "absent" rather than
    // as a mismatch.
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "put_fails", 5, 4096), "absent");

    ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"UploadPart","status":500})"));
    // 40 MiB goes through multipart upload, where every part now fails with 500.
    EXPECT_NE(cp("parts_fail", 6, 40 * kMiB), 0);
    ASSERT_TRUE(fx.emulator().clear_faults());
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "parts_fail", 6, 40 * kMiB),
              "absent");
    // The failed multipart upload must not stay open; on failure the raw stats text is printed.
    EXPECT_EQ(uploads_in_progress(fx.emulator()), 0u) << fx.emulator().stats_text();

    // The mount stays usable: the same names can be written once the store recovers.
    EXPECT_EQ(cp("put_fails", 5, 4096), 0);
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "put_fails", 5, 4096), "");
}

// A new file whose upload failed at close(2) is not there afterwards, even for a kernel that
// took the name from a listing while the file was open.
TEST_F(WriteUploadTest, NewFileWhoseCloseFailedIsGoneAtOnce) {
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    const std::string path = fx.path("lost");
    // Repeated 20 times; since O_EXCL refuses an existing name, each round also proves that the
    // previous round's file really went away.
    for (int round = 0; round < 20; ++round) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << "round " << round << ": " << std::strerror(errno);
        const std::string data = pattern_bytes(9, 0, 300000);
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // Listed while open: the kernel learns the name with its attributes.
        ASSERT_THAT(fx.sh("ls -l"), HasSubstr("lost"));
        // The fault is set only after the data is written, so the upload that fails is the one
        // close triggers.
        ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"PutObject","status":500})"));
        EXPECT_NE(::close(fd), 0) << "round " << round;
        ASSERT_TRUE(fx.emulator().clear_faults());
        // Zero-initialised, so the size printed on failure is 0 unless stat filled it in.
        struct stat st {};
        const int rc = ::stat(path.c_str(), &st);
        // errno is saved before the assertions below can change it.
        const int err = errno;
        EXPECT_NE(rc, 0) << "round " << round << ": size " << st.st_size;
        EXPECT_EQ(err, ENOENT) << "round " << round;
        EXPECT_LT(::open(path.c_str(), O_RDONLY), 0) << "round " << round;
        EXPECT_THAT(fx.sh("ls"), Not(HasSubstr("lost"))) << "round " << round;
        // One failing round is enough; later rounds would only repeat the same messages.
        if (HasFailure()) break;
    }
    EXPECT_EQ(get_object(fx.emulator(), fx.bucket(), "lost"), std::nullopt);
}

TEST_F(WriteUploadTest, OneGibCopyStaysWithinTheMemoryLimit) {
    // The daemon's memory cap in MiB, passed as memory_limit=256M.
    constexpr std::int64_t kLimitMiB = 256;
    // 1 GiB, four times the cap, so the data cannot all be held in memory at once.
    constexpr std::uint64_t kSize = 1024 * kMiB;
    ASSERT_TRUE(fx.mount(fx.bucket(), {"memory_limit=" + std::to_string(kLimitMiB) + "M"}))
        << fx.daemon_stderr();
    const pid_t daemon = find_daemon_pid(fx.path());
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(cp("gib", 8, kSize), 0);
    // VmHWM is the daemon's peak resident memory in KiB, read from its /proc status after the copy
    // ends.
    const std::int64_t hwm_kib = proc_status_kib(daemon, "VmHWM");
    ::testing::Test::RecordProperty("daemon_vmhwm_kib", std::to_string(hwm_kib));
    EXPECT_GT(hwm_kib, 0);
    // Allows 64 MiB over the cap: the peak must stay below (256 + 64) * 1024 = 327680 KiB.
    EXPECT_LT(hwm_kib, (kLimitMiB + 64) * 1024);
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "gib", 8, kSize), "");
    // Reading back through the mount must give the same bytes that the store holds.
    EXPECT_EQ(check_pattern_file(fx.path("gib"), 8, kSize), "");
}

TEST_F(WriteUploadTest, KilledDaemonLeavesNoObject) {
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    const pid_t daemon = find_daemon_pid(fx.path());
    ASSERT_GT(daemon, 0);
    // dd writes 1 GiB in 1 MiB blocks, enough that it is still writing when the daemon dies.
    const pid_t writer = start_gib_writer(fx.path("killed"));
    ASSERT_GE(writer, 0);
    // Wait until parts are being uploaded, then kill the daemon mid-write.
    wait_until([&] { return fx.count("UploadPart") >= 2; });
    EXPECT_GE(fx.count("UploadPart"), 2u);
    // SIGKILL gives the daemon no chance to complete or abort the upload.
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    int status = 0;
    ::waitpid(writer, &status, 0);
    // dd must not report success for data that never reached the store; an exit by signal or with
    // a non-zero status both pass.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(get_object(fx.emulator(), fx.bucket(), "killed"), std::nullopt);
}

// The upload a killed daemon cut short stays in the store: the next mount names it in one
// WARN line with the count and the key, and leaves it in progress.
TEST_F(WriteUploadTest, KilledDaemonsUploadIsNamedAtTheNextMount) {
    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    const pid_t daemon = find_daemon_pid(fx.path());
    ASSERT_GT(daemon, 0);
    const pid_t writer = start_gib_writer(fx.path("cut"));
    ASSERT_GE(writer, 0);
    // Waits until the emulator shows an open upload and at least one part has been sent.
    wait_until(
        [&] { return uploads_in_progress(fx.emulator()) >= 1 && fx.count("UploadPart") >= 1; });
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ::waitpid(writer, nullptr, 0);
    // Clears the dead daemon's mount before listing what it left in the store.
    fx.unmount();
    // Pairs of key and upload id; exactly one, for the cut file, must remain.
    const auto left = list_uploads(fx.emulator(), fx.bucket());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(left[0].first, "cut");
    // The exact expected text: the bucket name, an empty prefix value, the count and the key with
    // its upload id.
    const std::string warning = "unfinished multipart uploads: bucket=" + fx.bucket() +
                                " prefix= count=1 uploads=[cut upload_id=" + left[0].second + "];";
    LogWatch log([&] { return fx.log_text(); });
    // The first mount's log must not hold the warning yet, so any match found later comes from the
    // second mount.
    EXPECT_EQ(fx.log_text().find("unfinished multipart uploads"), std::string::npos);
    // Later reads through log see only text written after this point.
    log.mark();

    ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    EXPECT_THAT(line_with(log.since_mark(), warning), HasSubstr("[WARN]")) << log.since_mark();
    // The second mount only reports the upload; it stays listed exactly as before.
    EXPECT_EQ(list_uploads(fx.emulator(), fx.bucket()), left);
}

}  // namespace
}  // namespace zarvo::tov::test
