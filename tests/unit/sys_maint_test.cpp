// System utilities (field splitting, the mount table look-up, the read-ahead
// control file) and the maintenance thread: its start/stop, job gating and
// memory shrink pass.
#include "maint/sys_maint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/sys_util.h"
#include "config/cfg.h"
#include "mem/mem_pool.h"
#include "support/temp_dir.h"

namespace zarvo::tov::tovfs2 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads the whole file through its stream buffer into a single string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary ofstream truncates the file and closes at the end of the statement, so a later
// read sees the text.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Every trailing '/' is removed, so an all-slash path becomes empty, while inner double slashes
// stay.
TEST(TrimBackSlashTest, RemovesOnlyTrailingSlashes) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b//", "a/b"}, {"/", ""}, {"", ""}, {"a//b", "a//b"}, {"/a/", "/a"}, {"///", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(trim_back_slash(in), want) << "'" << in << "'";
}

// split_string appends to the vector rather than replacing it, which the prefilled "kept" entry
// verifies. Runs of separators give no empty fields, yet empty input gives one empty field and an
// all-blank input gives none.
TEST(SplitStringTest, EmptyFieldsAreDropped) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"a  b", {"a", "b"}}, {" a", {"a"}}, {"a b ", {"a", "b"}},
        {"", {""}},           {"  ", {}},    {"a", {"a"}},
    };
    for (const auto& [in, want] : cases) {
        std::vector<std::string> got{"kept"};
        split_string(in, ' ', got);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), want.begin(), want.end());
        EXPECT_EQ(got, expected) << "'" << in << "'";
    }
}

// The lines follow the kernel mount-table layout: optional fields of any number precede a lone
// '-', which is followed by the type, the source and the super options. get_device_from returns
// the major:minor of a line whose mount point equals the path whole and that names the program,
// and a program path matches by its last component. "\040" is decoded before comparing, and a line
// without super options is skipped.
TEST(GetDeviceTest, FindsOnlyMountsOfThisProgramOnThePath) {
    const std::string table =
        // malformed (no super options): ignored although path and program match
        "40 28 0:40 / /mnt/a rw - fuse.tovfs2 tovfs2\n"
        // another program on the same path
        "41 28 0:41 / /mnt/b rw,relatime - fuse.other other rw,user_id=0,group_id=0\n"
        // no optional fields, as the kernel writes for a private mount
        "42 28 0:42 / /mnt/b rw,nosuid,nodev,relatime - fuse.tovfs2 tovfs2 rw,user_id=0\n"
        // one optional field
        "43 28 0:43 / /mnt/c rw,relatime shared:12 - fuse.tovfs2 tovfs2 rw,user_id=0\n"
        // an escaped blank in the path
        "44 28 0:44 / /mnt/with\\040space rw shared:1 master:2 - fuse.tovfs2 tovfs2 rw,x=1\n";
    struct Case {
        const char* mount_point;
        const char* program;
        const char* device;
    };
    const Case cases[] = {
        {"/mnt/a", "tovfs2", ""},
        {"/mnt/b", "tovfs2", "0:42"},
        {"/mnt/b", "/usr/local/bin/tovfs2", "0:42"},
        {"/mnt/b", "other", "0:41"},
        {"/mnt/c", "tovfs2", "0:43"},
        {"/mnt/c", "s3fs", ""},
        {"/mnt/with space", "tovfs2", "0:44"},
        {"/mnt/with\\040space", "tovfs2", ""},
        {"/mnt", "tovfs2", ""},
    };
    for (const Case& tc : cases) {
        // A fresh stream per case, because get_device_from reads the stream to the point of its
        // match or to the end.
        std::istringstream in(table);
        EXPECT_EQ(get_device_from(in, tc.mount_point, tc.program), tc.device)
            << tc.mount_point << " " << tc.program;
    }
}

// get_device reads the live mount table, so a path that is not mounted yields an empty result.
TEST(GetDeviceTest, UnmountedPathHasNoDevice) {
    EXPECT_EQ(get_device("/no/such/mount/point", "tovfs2"), "");
    EXPECT_GT(get_free_memory(), 0u);
}

// The call returns true only when the file already reads 1024. Otherwise it writes "1024\n" and
// returns false, so the next call confirms the write.
TEST(ReadaheadTest, WritesOnceAndConfirmsOnTheNextRead) {
    test::TempDir dir;
    const auto path = dir / "read_ahead_kb";
    write_file(path, "128\n");
    EXPECT_FALSE(set_bdi_readahead_1024kb_at(path.string()));
    EXPECT_EQ(read_file(path), "1024\n");
    EXPECT_TRUE(set_bdi_readahead_1024kb_at(path.string()));
    EXPECT_EQ(read_file(path), "1024\n");
}

// An existing 1024 is accepted without writing, which the unchanged content without a line end
// proves.
TEST(ReadaheadTest, AlreadySetIsLeftAlone) {
    test::TempDir dir;
    const auto path = dir / "read_ahead_kb";
    // No line end: a rewrite would add one.
    write_file(path, "1024");
    EXPECT_TRUE(set_bdi_readahead_1024kb_at(path.string()));
    EXPECT_EQ(read_file(path), "1024");
}

// A missing control file is not created, and a mount point with no device makes the mount-based
// form fail too.
TEST(ReadaheadTest, MissingFileOrMountFails) {
    test::TempDir dir;
    const auto path = dir / "read_ahead_kb";
    EXPECT_FALSE(set_bdi_readahead_1024kb_at(path.string()));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(set_bdi_readahead_1024kb("/no/such/mount/point", "tovfs2"));
}

// stop on an instance that was never started is a no-op, a second start leaves it running, and a
// second stop changes nothing.
TEST(SysMaintTest, StopWithoutStartAndTwiceDoesNothing) {
    SysMaint maint;
    maint.stop();
    EXPECT_FALSE(maint.is_running());
    maint.start();
    maint.start();
    EXPECT_TRUE(maint.is_running());
    maint.stop();
    maint.stop();
    EXPECT_FALSE(maint.is_running());
}

// stop must interrupt the loop's sleep instead of waiting it out, hence the 500 ms bound.
TEST(SysMaintTest, StopWakesTheSleepingLoop) {
    SysMaint maint;
    maint.start();
    // Let the first cycle finish so that the loop is asleep.
    std::this_thread::sleep_for(milliseconds(50));
    auto t0 = std::chrono::steady_clock::now();
    maint.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(500));
    // A stopped instance starts again.
    maint.start();
    EXPECT_TRUE(maint.is_running());
    maint.stop();
}

// run_cycle takes the current time and the last-run stamps, runs each job whose interval since its
// stamp has passed, and moves that stamp to the given time.
TEST(SysMaintTest, JobsRunWhenTheirIntervalHasPassed) {
    SysMaint maint;
    int reloads = 0;
    int rebuilds = 0;
    bool need_client = false;
    // The first hook counts reloads and returns whether a client rebuild is needed; the second
    // counts rebuilds, which happen only on runs where the first returns true.
    maint.set_hot_loading_hook(
        [&] {
            ++reloads;
            return need_client;
        },
        [&] { ++rebuilds; });
    // cfg is process-wide, so the shrink interval is saved here and put back at the end.
    const int saved_interval = cfg._mem_shrink_interval.load();
    cfg._mem_shrink_interval = 30;

    const auto t0 = SysMaint::Clock::now();
    // All three stamps start at t0, so each job first runs one full interval later.
    SysMaint::JobTimes times{t0, t0, t0};
    struct Step {
        milliseconds at;
        bool need_client;
        int reloads, rebuilds;
        milliseconds hot_loading, clean_log, mem_shrink;  // expected stamps after the cycle
    };
    // Hot loading runs 1000 ms after its last run, so it skips 999 ms and 1500 ms, and the rebuild
    // fires only at 2000 ms, the one run with need_client set. Log cleaning runs at 10, 30 and 59
    // s but not at 39 s. The shrink follows the 30 s interval, at 30 and 60 s.
    const Step steps[] = {
        {milliseconds(999), true, 0, 0, milliseconds(0), milliseconds(0), milliseconds(0)},
        {milliseconds(1000), false, 1, 0, milliseconds(1000), milliseconds(0), milliseconds(0)},
        {milliseconds(1500), true, 1, 0, milliseconds(1000), milliseconds(0), milliseconds(0)},
        {milliseconds(2000), true, 2, 1, milliseconds(2000), milliseconds(0), milliseconds(0)},
        {seconds(10), false, 3, 1, seconds(10), seconds(10), milliseconds(0)},
        {seconds(30), false, 4, 1, seconds(30), seconds(30), seconds(30)},
        {seconds(39), false, 5, 1, seconds(39), seconds(30), seconds(30)},
        {seconds(59), false, 6, 1, seconds(59), seconds(59), seconds(30)},
        {seconds(60), false, 7, 1, seconds(60), seconds(59), seconds(60)},
    };
    for (const Step& step : steps) {
        need_client = step.need_client;
        maint.run_cycle(t0 + step.at, times);
        // SCOPED_TRACE placed after run_cycle still labels every EXPECT below it with the step's
        // time.
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(reloads, step.reloads);
        EXPECT_EQ(rebuilds, step.rebuilds);
        EXPECT_EQ(times.hot_loading_tp, t0 + step.hot_loading);
        EXPECT_EQ(times.clean_log_tp, t0 + step.clean_log);
        EXPECT_EQ(times.mem_shrink_tp, t0 + step.mem_shrink);
    }

    // Interval 0: a shrink pass every cycle.
    cfg._mem_shrink_interval = 0;
    // With interval 0 a shrink runs even 1 ms after the previous one.
    maint.run_cycle(t0 + seconds(60) + milliseconds(1), times);
    EXPECT_EQ(times.mem_shrink_tp, t0 + seconds(60) + milliseconds(1));
    cfg._mem_shrink_interval = saved_interval;
}

// Installs small pools as the process-wide ones and logs to a file at DEBUG.
class MemShrinkTest : public ::testing::Test {
  protected:
    // Installs fresh read, write and work pools with no append pool, and sends DEBUG logs to a
    // temporary file so that trims_logged can count trim messages.
    void SetUp() override {
        _saved_interval = cfg._mem_shrink_interval.load();
        _saved_level = g_log_level.load();
        g_read_mem_pool = std::make_unique<MemPool>("read", 4096);
        g_write_mem_pool = std::make_unique<MemPool>("write", 4096);
        g_append_mem_pool.reset();
        g_work_mem_pool = std::make_unique<WorkMemPool>();
        tovfs_log_open(_log.string());
        g_log_level = LOG_LEVEL_DEBUG;
    }
    // Restores the log level and shrink interval and drops all four pools, so no later test sees
    // them.
    void TearDown() override {
        tovfs_log_open("");
        g_log_level = _saved_level;
        cfg._mem_shrink_interval = _saved_interval;
        g_read_mem_pool.reset();
        g_write_mem_pool.reset();
        g_append_mem_pool.reset();
        g_work_mem_pool.reset();
    }

    // Leaves `n` idle buffers in `pool`.
    static void park(MemPool& pool, int n) {
        // All n buffers are held before any is released, which forces the pool to create n
        // distinct buffers that all end up idle.
        std::vector<BufferPtr> held;
        for (int i = 0; i < n; ++i) held.push_back(pool.acquire(7, 0));
        for (auto& b : held) {
            ASSERT_NE(b, nullptr);
            pool.release(b, 7);
        }
    }
    static void park_work(int n) {
        // Same pattern for the scratch pool: hold n buffers at once, then release them all.
        std::vector<BufferPtr> held;
        for (int i = 0; i < n; ++i) held.push_back(g_work_mem_pool->get_buffer(1));
        for (auto& b : held) g_work_mem_pool->release_buffer(b);
    }
    // Counts "malloc_trim" in the log; each shrink pass that frees something logs one.
    int trims_logged() const {
        std::string text = read_file(_log);
        int n = 0;
        // Advancing pos after a hit starts the next search one character later, so no hit is
        // counted twice.
        for (size_t pos = 0; (pos = text.find("malloc_trim", pos)) != std::string::npos; ++pos) ++n;
        return n;
    }

    test::TempDir _dir;
    std::filesystem::path _log = _dir / "tovfs2.log";
    int _saved_interval = 0;
    int _saved_level = 0;
};

// With interval 0 the read and write pools keep their idle buffers. The scratch pool goes from 4
// idle buffers to 2 after one call and to 0 after two more, with each of those three calls logging
// a trim.
TEST_F(MemShrinkTest, IntervalZeroShrinksOnlyTheScratchPool) {
    cfg._mem_shrink_interval = 0;
    park(*g_read_mem_pool, 2);
    park(*g_write_mem_pool, 1);
    park_work(4);
    ASSERT_EQ(g_work_mem_pool->idle_count(), 4u);

    SysMaint::mem_shrink();
    EXPECT_EQ(g_read_mem_pool->pool_size(), 2u);
    EXPECT_EQ(g_write_mem_pool->pool_size(), 1u);
    EXPECT_EQ(g_work_mem_pool->idle_count(), 2u);
    EXPECT_EQ(trims_logged(), 1);

    SysMaint::mem_shrink();
    SysMaint::mem_shrink();
    EXPECT_EQ(g_work_mem_pool->idle_count(), 0u);
    EXPECT_EQ(trims_logged(), 3);
    // Nothing left to free: no trim.
    SysMaint::mem_shrink();
    EXPECT_EQ(trims_logged(), 3);
}

// A positive interval empties every installed pool in one pass and logs one trim.
TEST_F(MemShrinkTest, PositiveIntervalShrinksEveryPool) {
    cfg._mem_shrink_interval = 30;
    park(*g_read_mem_pool, 2);
    park(*g_write_mem_pool, 1);
    SysMaint::mem_shrink();
    EXPECT_EQ(g_read_mem_pool->pool_size(), 0u);
    EXPECT_EQ(g_write_mem_pool->pool_size(), 0u);
    EXPECT_EQ(trims_logged(), 1);

    // An append pool installed between passes is shrunk by the next pass as well.
    g_append_mem_pool = std::make_unique<MemPool>("append", 4096);
    park(*g_append_mem_pool, 1);
    SysMaint::mem_shrink();
    EXPECT_EQ(g_append_mem_pool->pool_size(), 0u);
    EXPECT_EQ(trims_logged(), 2);
}

// Buffers that lay idle in a pool for their lifetime are freed (and the heap trimmed) in the
// next cycle, whatever the shrink interval, so that an idle daemon gives its memory back.
TEST_F(MemShrinkTest, IdleBuffersGoAfterTheirLifetimeWhateverTheInterval) {
    // For both intervals, a cycle 1 s after t0 keeps the parked buffers. A cycle after
    // kIdleBufferLifetime frees them, drops the acquired total to 0 and logs a new trim.
    for (int interval : {0, 3600}) {
        SCOPED_TRACE(interval);
        cfg._mem_shrink_interval = interval;
        park(*g_read_mem_pool, 2);
        park(*g_write_mem_pool, 1);
        const int trims = trims_logged();
        const auto t0 = SysMaint::Clock::now();
        SysMaint maint;
        SysMaint::JobTimes times{t0, t0, t0};
        maint.run_cycle(t0 + seconds(1), times);
        EXPECT_EQ(g_read_mem_pool->pool_size(), 2u);
        EXPECT_EQ(g_write_mem_pool->pool_size(), 1u);
        maint.run_cycle(t0 + SysMaint::kIdleBufferLifetime + seconds(1), times);
        EXPECT_EQ(g_read_mem_pool->pool_size(), 0u);
        EXPECT_EQ(g_write_mem_pool->pool_size(), 0u);
        EXPECT_EQ(mem_pool_total_acquired(), 0);
        EXPECT_GT(trims_logged(), trims);
    }
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
