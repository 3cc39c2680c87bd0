// TovfsFileHandle read path: read-ahead windows, version checks, tasks run by readers, failed
// loads, eviction under memory pressure, and byte-exact reads in every preload mode.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/read_cache_gc.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "support/cfg_restore.h"
#include "support/fake_tov_client.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::FakeTovClient;
using Clock = std::chrono::steady_clock;

constexpr int64_t kB = 4096;
const std::string kKey = "dir/file";

// The fake store plus entity tags, and the next append offset of appendable objects.
class VersionedStore : public FakeTovClient {
  public:
    using FakeTovClient::get_object;

    void put_version(const std::string& key, std::string data, std::string etag, time_t mtime,
                     bool appendable = false) {
        Object obj;
        obj.data = std::move(data);
        obj.mtime = mtime;
        if (appendable) obj.object_type = "Appendable";
        add(key, obj);
        std::lock_guard lk(_etag_mtx);
        _etags[key] = std::move(etag);
    }

    int get_object(const std::string& key, uint64_t offset, uint64_t length, char* buffer,
                   ObjectMetaData* meta) override {
        int rc = FakeTovClient::get_object(key, offset, length, buffer, meta);
        if (rc >= 0) decorate(key, meta);
        return rc;
    }

    Err head_object(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj,
                    bool& is_prefix) override {
        Err err = FakeTovClient::head_object(key, meta, is_dir_obj, is_prefix);
        if (err.ok()) decorate(key, meta);
        return err;
    }

  private:
    void decorate(const std::string& key, ObjectMetaData* meta) {
        if (meta == nullptr) return;
        {
            std::lock_guard lk(_etag_mtx);
            if (auto it = _etags.find(key); it != _etags.end()) meta->set_etag(it->second);
        }
        if (meta->object_type() == "Appendable") {
            meta->set_by_header(
                {{"x-kuc-next-append-offset", std::to_string(meta->content_length())}});
        }
    }

    std::mutex _etag_mtx;
    std::map<std::string, std::string> _etags;  // guarded by _etag_mtx
};

// Failure messages name the table row.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
    return os << c.name;
}

std::string make_content(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Blocks first..last as the read-cache state would list them (loaded or loading).
std::vector<int64_t> range(int64_t first, int64_t last) {
    std::vector<int64_t> v;
    for (int64_t b = first; b <= last; ++b) v.push_back(b);
    return v;
}

std::vector<int64_t> blocks_of(const std::map<int64_t, bool>& state) {
    std::vector<int64_t> v;
    for (const auto& [b, loaded] : state) v.push_back(b);
    return v;
}

class FileHandleReadTest : public ::testing::Test {
  protected:
    FileHandleReadTest() {
        cfg._block_size = kB;
        cfg._max_mem_file_size = 0;
        cfg._mem_limit = 1LL << 30;
        cfg._mem_shrink_interval = 0;
        cfg._preload_strategy = PreloadStrategy::FULL;
        cfg._seq_read_count = 2;
        cfg._seq_read_gap = 0;
        cfg._preload_blocks = 8;
        cfg._preload_init_blocks = 2;
        cfg._preload_inc_rate = 1.0;
        cfg._preload_queue_depth = -1;
        cfg._full_cache_threshold = 0;
        cfg._point_preload_blocks_forward = 0;
        cfg._point_preload_blocks_backward = 0;
        cfg._multi_thread = 0;
        cfg._append_buffer_size = 0;
        cfg._write_ahead_window = 0;
        _saved_ops = g_tov_ops;
        g_tov_ops = &ops;  // the inode cache HEADs through it
    }
    ~FileHandleReadTest() override {
        // As the daemon does at the last release: the handle lets go of its queued read-ahead,
        // which holds it in turn (a second close is refused harmlessly).
        if (handle) (void)handle->close(false);
        handle.reset();
        mgr.stop();
        g_tov_ops = _saved_ops;
    }

    // Stores the object and opens a Read handle on it; starts `workers` task workers.
    void open(const std::string& content, int workers = 0, bool appendable = false) {
        content_ = content;
        store.put_version(kKey, content, "e1", 1000, appendable);
        int err = 0;
        inode = cache.ref(kKey, &err, false);
        ASSERT_TRUE(inode) << err;
        cfg._multi_thread = workers;
        mgr.start();
        FileHandleEnv env{&ops, &cache, &mgr, &read_pool, &write_pool, &work_pool};
        handle = std::make_shared<TovfsFileHandle>(inode->ino(), TovfsFileOpType::Read,
                                                   static_cast<int64_t>(content.size()), env);
    }

    // The bytes a read returns, or an error text.
    std::string read(int64_t offset, int64_t size, int64_t* result = nullptr) {
        ReadBufferCtx ctx;
        int64_t n = handle->read(ctx, size, offset, 0);
        if (result) *result = n;
        std::string out;
        for (size_t i = 0; i < ctx.count(); ++i) out.append(ctx.piece(i).mem, ctx.piece(i).size);
        work_pool.release_buffer(ctx.ext_buffer());
        if (n < 0) return "error " + std::to_string(n);
        EXPECT_EQ(static_cast<int64_t>(out.size()), n);
        return out;
    }

    std::string expected(int64_t offset, int64_t size) const {
        const auto len = static_cast<int64_t>(content_.size());
        if (offset >= len) return "";
        return content_.substr(offset, std::min(size, len - offset));
    }

    // Runs queued tasks as a worker would, until the store has served `gets` GETs in all or
    // the queue is empty.
    void run_queued_until(int gets) {
        while (store.count(FakeTovClient::kGet) < gets && mgr.pending_task_count() > 0) {
            if (TaskPtr t = mgr.get_task()) t->process();
        }
    }
    void run_all_queued() { run_queued_until(INT32_MAX); }

    ObjectMetaData meta_of(const std::string& etag, time_t mtime) {
        ObjectMetaData meta;
        meta.set_etag(etag);
        meta.set_last_modified(mtime);
        return meta;
    }

    test::CfgRestore restore_cfg{cfg._block_size,
                                 cfg._full_cache_threshold,
                                 cfg._max_mem_file_size,
                                 cfg._mem_limit,
                                 cfg._seq_read_gap,
                                 cfg._preload_strategy,
                                 cfg._seq_read_count,
                                 cfg._preload_blocks,
                                 cfg._preload_init_blocks,
                                 cfg._preload_queue_depth,
                                 cfg._point_preload_blocks_forward,
                                 cfg._point_preload_blocks_backward,
                                 cfg._multi_thread,
                                 cfg._mem_shrink_interval,
                                 cfg._idle_cache_expires,
                                 cfg._data_expires,
                                 cfg._preload_inc_rate,
                                 cfg._append_buffer_size,
                                 cfg._write_ahead_window};
    VersionedStore store;
    TovOps ops{&store};
    MemPool read_pool{"read", kB};
    MemPool write_pool{"write", kB};
    WorkMemPool work_pool;
    InodeCache cache;
    TaskMgr mgr;
    TovfsInodePtr inode;
    std::shared_ptr<TovfsFileHandle> handle;
    std::string content_;

  private:
    TovOps* _saved_ops;
};

struct WindowCase {
    const char* name;
    PreloadStrategy strategy;
    int seq_read_count;
    int64_t seq_gap_blocks;            // cfg._seq_read_gap in blocks; 0: the default
    std::vector<int64_t> reads;        // block-aligned reads of one block, by block index
    std::vector<int64_t> want_blocks;  // cache entries afterwards
    int64_t want_seq_count;
};

class ReadAheadWindowTest : public FileHandleReadTest,
                            public ::testing::WithParamInterface<WindowCase> {};

TEST_P(ReadAheadWindowTest, SchedulesExpectedBlocks) {
    const WindowCase& c = GetParam();
    cfg._preload_strategy = c.strategy;
    cfg._seq_read_count = c.seq_read_count;
    cfg._seq_read_gap = c.seq_gap_blocks * kB;
    open(make_content(64 * kB, 1));
    for (int64_t b : c.reads) ASSERT_EQ(read(b * kB, kB), expected(b * kB, kB)) << "block " << b;
    EXPECT_EQ(blocks_of(handle->read_cache_state()), c.want_blocks);
    EXPECT_EQ(handle->seq_read_count(), c.want_seq_count);
}

std::vector<int64_t> concat(std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 64 blocks, 8-block window, INC starting at 2 blocks growing one per block read.
INSTANTIATE_TEST_SUITE_P(
    Windows, ReadAheadWindowTest,
    ::testing::Values(
        // Second contiguous read: window from max(0 - 3, 1) to the read's block + 8.
        WindowCase{"FullSecondRead", PreloadStrategy::FULL, 2, 0, {0, 1}, range(1, 10), 2},
        // INC: 2 + 2 blocks read so far.
        WindowCase{"IncSecondRead", PreloadStrategy::INC, 2, 0, {0, 1}, range(1, 6), 2},
        // The next window starts after the furthest block already scheduled.
        WindowCase{"FullThirdRead", PreloadStrategy::FULL, 2, 0, {0, 1, 2}, range(1, 11), 3},
        WindowCase{"IncThirdReadGrows", PreloadStrategy::INC, 2, 0, {0, 1, 2}, range(1, 8), 3},
        WindowCase{"BelowThresholdSchedulesNothing", PreloadStrategy::FULL, 3, 0, {0, 1}, {}, 2},
        // A forward step of exactly the gap (3 blocks) is still sequential.
        WindowCase{
            "GapOfThreeBlocksIsSequential", PreloadStrategy::FULL, 2, 0, {0, 4}, range(1, 13), 2},
        WindowCase{"GapBeyondThreeBlocksIsNot", PreloadStrategy::FULL, 2, 0, {0, 5}, {}, 1},
        WindowCase{"ConfiguredGap", PreloadStrategy::FULL, 2, 8, {0, 5}, range(1, 14), 2},
        // Blocks more than 4 behind the reader leave once the run is longer than 3 blocks.
        WindowCase{"LongRunDropsBlocksBehind",
                   PreloadStrategy::FULL,
                   2,
                   0,
                   {0, 1, 2, 3, 4, 5},
                   range(2, 14),
                   6},
        // Jumping back to 0 restarts the run: block 1 is scheduled again from scratch.
        WindowCase{"BackwardJumpRestartsRun",
                   PreloadStrategy::FULL,
                   2,
                   0,
                   {20, 21, 22, 0, 1},
                   concat(range(1, 10), range(19, 31)),
                   2}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadModeCase {
    const char* name;
    PreloadStrategy strategy;
    int64_t full_cache_threshold;
    int point_forward;
    int point_backward;
    int workers;
    int queue_depth;
};

class RandomReadTest : public FileHandleReadTest,
                       public ::testing::WithParamInterface<ReadModeCase> {};

TEST_P(RandomReadTest, ReturnsStoredBytes) {
    const ReadModeCase& c = GetParam();
    cfg._preload_strategy = c.strategy;
    cfg._full_cache_threshold = c.full_cache_threshold;
    cfg._point_preload_blocks_forward = c.point_forward;
    cfg._point_preload_blocks_backward = c.point_backward;
    cfg._preload_queue_depth = c.queue_depth;
    const int64_t size = 37 * kB + 123;
    open(make_content(size, 2), c.workers);

    std::mt19937 rng(7);
    int64_t offset = 0;
    int nonempty_reads = 0;
    for (int i = 0; i < 300; ++i) {
        // Half the reads continue where the last one ended, so sequential runs form.
        if (rng() % 2 == 0) offset = static_cast<int64_t>(rng() % (size + 2 * kB));
        const int64_t len = 1 + static_cast<int64_t>(rng() % (3 * kB));
        ASSERT_EQ(read(offset, len), expected(offset, len))
            << "offset=" << offset << " len=" << len;
        if (offset < size) ++nonempty_reads;
        offset += len;
    }
    EXPECT_EQ(read(size, kB), "");
    if (c.strategy == PreloadStrategy::OFF) {
        EXPECT_EQ(store.count(FakeTovClient::kGet), nonempty_reads);
        EXPECT_EQ(handle->read_cache_block_count(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RandomReadTest,
    ::testing::Values(ReadModeCase{"Off", PreloadStrategy::OFF, 0, 0, 0, 0, -1},
                      ReadModeCase{"FullNoWorkers", PreloadStrategy::FULL, 0, 0, 0, 0, -1},
                      ReadModeCase{"IncNoWorkers", PreloadStrategy::INC, 0, 0, 0, 0, -1},
                      ReadModeCase{"FullWorkers", PreloadStrategy::FULL, 0, 0, 0, 3, 0},
                      ReadModeCase{"IncWorkers", PreloadStrategy::INC, 0, 0, 0, 3, 0},
                      ReadModeCase{"SmallFileCachedWhole", PreloadStrategy::FULL, 1 << 20, 0, 0, 2,
                                   0},
                      ReadModeCase{"PointPreload", PreloadStrategy::FULL, 0, 2, 3, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileHandleReadTest, ReaderRunsQueuedLoadItself) {
    open(make_content(32 * kB, 3));
    ASSERT_EQ(read(0, kB), expected(0, kB));    // direct
    ASSERT_EQ(read(kB, kB), expected(kB, kB));  // queues 1..10, loads 2 itself
    EXPECT_EQ(store.count(FakeTovClient::kGet), 2);
    const size_t queued = mgr.pending_task_count(inode->ino());
    EXPECT_EQ(queued, 10u);

    // Block 5 is only queued: the reader loads it instead of waiting (no worker exists).
    ASSERT_EQ(read(4 * kB, kB), expected(4 * kB, kB));
    EXPECT_EQ(store.count(FakeTovClient::kGet), 3);
    EXPECT_TRUE(handle->read_cache_state().at(5));
    EXPECT_EQ(mgr.pending_task_count(inode->ino()), queued + 3);  // window 11..13 added

    // When a worker reaches the tasks the readers ran, they do nothing: every block of 1..13
    // is fetched exactly once, plus the first direct read.
    run_all_queued();
    EXPECT_EQ(store.count(FakeTovClient::kGet), 1 + 13);
}

// A task owns its file handle: a handle closed and let go while its read-ahead tasks still sit
// in the task manager lives on until the last of them is done, so no task ever touches a freed
// handle whatever the order of the counters.
TEST_F(FileHandleReadTest, QueuedTasksKeepTheirHandleAliveUntilTheyFinish) {
    open(make_content(32 * kB, 5));
    ASSERT_EQ(read(0, kB), expected(0, kB));
    ASSERT_EQ(read(kB, kB), expected(kB, kB));  // queues the read-ahead window
    ASSERT_GT(mgr.pending_task_count(inode->ino()), 0u);
    std::weak_ptr<TovfsFileHandle> weak = handle;
    handle.reset();
    EXPECT_FALSE(weak.expired()) << "the queued tasks hold the handle";
    run_all_queued();
    // The handle keeps its finished tasks; they must not keep it in turn.
    EXPECT_TRUE(weak.expired());
}

TEST_F(FileHandleReadTest, CancelledTasksLetGoOfTheirHandle) {
    open(make_content(32 * kB, 5));
    ASSERT_EQ(read(0, kB), expected(0, kB));
    ASSERT_EQ(read(kB, kB), expected(kB, kB));
    ASSERT_GT(mgr.pending_task_count(inode->ino()), 0u);
    std::weak_ptr<TovfsFileHandle> weak = handle;
    EXPECT_EQ(handle->close(false), 0);  // cancels the read-ahead
    handle.reset();
    EXPECT_TRUE(weak.expired());
    run_all_queued();  // the cancelled tasks do nothing
}

struct FailedLoadCase {
    const char* name;
    int err;
    int want_errno;
};

class FailedLoadTest : public FileHandleReadTest,
                       public ::testing::WithParamInterface<FailedLoadCase> {};

TEST_P(FailedLoadTest, ReadFallsBackToDirectGet) {
    cfg._full_cache_threshold = 1 << 20;  // queue every block of the small file
    cfg._seq_read_count = 100;
    open(make_content(6 * kB, 4));
    ASSERT_EQ(read(0, 10), expected(0, 10));  // loads block 1 itself, 2..6 stay queued
    ASSERT_EQ(store.count(FakeTovClient::kGet), 1);

    store.fail(FakeTovClient::kGet, GetParam().err);
    run_queued_until(2);  // the load of block 2 fails
    EXPECT_EQ(handle->get_read_errno(), GetParam().want_errno);
    EXPECT_EQ(handle->read_cache_state().count(2), 0u);

    EXPECT_EQ(read(kB, kB), expected(kB, kB));
    EXPECT_EQ(handle->get_read_errno(), 0);
}

// A successful direct read forgets failed read-ahead only: a write failure recorded on the
// handle stays for the writer's next write, flush or close to report.
TEST_F(FileHandleReadTest, DirectReadKeepsAWriteFailure) {
    open(make_content(6 * kB, 4));
    handle->set_errno(-EIO);
    handle->set_read_errno(-EIO);
    EXPECT_EQ(read(0, kB), expected(0, kB));
    EXPECT_EQ(handle->get_read_errno(), 0);
    EXPECT_EQ(handle->get_errno(), -EIO);
}

INSTANTIATE_TEST_SUITE_P(Errors, FailedLoadTest,
                         ::testing::Values(FailedLoadCase{"IoErrorIsRecorded", -EIO, -EIO},
                                           FailedLoadCase{"TimeoutOnlyDropsBlock", -ETIMEDOUT, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
    const char* name;
    const char* etag;
    time_t mtime;
    bool want_accept;
    bool want_dropped;
    bool want_old_accepted;  // the original version ("e1", 1000) checked afterwards
};

class VersionCheckTest : public FileHandleReadTest,
                         public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionCheckTest, ComparesWithCachedVersion) {
    const VersionCase& c = GetParam();
    cfg._full_cache_threshold = 1 << 20;
    cfg._seq_read_count = 100;
    open(make_content(6 * kB, 5));
    ASSERT_EQ(read(0, 10), expected(0, 10));  // baseline e1 at 1000; 1 loaded, 2..6 loading
    ASSERT_EQ(handle->read_cache_block_count(), 6u);

    EXPECT_EQ(handle->check_read_meta(meta_of(c.etag, c.mtime)), c.want_accept);
    EXPECT_EQ(handle->read_cache_block_count(), c.want_dropped ? 0u : 6u);
    EXPECT_EQ(handle->check_read_meta(meta_of("e1", 1000)), c.want_old_accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionCheckTest,
    ::testing::Values(VersionCase{"SameTag", "e1", 1000, true, false, true},
                      VersionCase{"OlderTagDiscarded", "e0", 900, false, false, true},
                      VersionCase{"NewerTagDropsCache", "e2", 1100, true, true, false},
                      VersionCase{"OtherTagSameTimeDropsCache", "e2", 1000, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileHandleReadTest, LoadsOfAnOlderVersionAreNotCached) {
    cfg._full_cache_threshold = 1 << 20;
    cfg._seq_read_count = 100;
    open(make_content(6 * kB, 6));
    ASSERT_EQ(read(0, 10), expected(0, 10));
    store.put_version(kKey, make_content(6 * kB, 7), "e0", 900);  // a lagging replica answers
    run_all_queued();
    EXPECT_EQ(handle->read_cache_state(), (std::map<int64_t, bool>{{1, true}}));
}

TEST_F(FileHandleReadTest, LoadOfANewerVersionReplacesTheCache) {
    cfg._full_cache_threshold = 1 << 20;
    cfg._seq_read_count = 100;
    open(make_content(6 * kB, 8));
    ASSERT_EQ(read(0, 10), expected(0, 10));
    content_ = make_content(6 * kB, 9);
    store.put_version(kKey, content_, "e2", 1100);
    run_queued_until(2);  // block 2 sees e2: the old block 1 and the queued loads go
    EXPECT_EQ(handle->read_cache_state(), (std::map<int64_t, bool>{{2, true}}));
    EXPECT_EQ(read(kB, kB), expected(kB, kB));
}

TEST_F(FileHandleReadTest, CloseCancelsQueuedLoadsAndReturnsTheirBuffers) {
    open(make_content(32 * kB, 10));
    ASSERT_EQ(read(0, kB), expected(0, kB));
    ASSERT_EQ(read(kB, kB), expected(kB, kB));
    ASSERT_GT(read_pool.records_snapshot().count(inode->ino()), 0u);
    const int gets = store.count(FakeTovClient::kGet);

    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(read_pool.records_snapshot().count(inode->ino()), 0u);
    EXPECT_EQ(static_cast<int64_t>(read_pool.pool_size()) * kB, read_pool.acquired());
    run_all_queued();  // cancelled tasks do not run
    EXPECT_EQ(store.count(FakeTovClient::kGet), gets);

    EXPECT_EQ(handle->close(false), -EBADF);
    int64_t n = 0;
    read(0, kB, &n);
    EXPECT_EQ(n, -EBADF);
}

TEST_F(FileHandleReadTest, EmptyReadPoolEvictsFewOwnIdleBlocksThenReadsDirectly) {
    cfg._mem_limit = 8 * kB;  // the read pool may hold 4 buffers
    cfg._full_cache_threshold = 1 << 20;
    cfg._seq_read_count = 100;
    open(make_content(6 * kB, 11));
    ASSERT_EQ(read(0, 10), expected(0, 10));  // only blocks 1..4 get buffers
    run_all_queued();
    ASSERT_EQ(handle->read_cache_state(),
              (std::map<int64_t, bool>{{1, true}, {2, true}, {3, true}, {4, true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

    // From block 6 downwards: one eviction frees the two oldest idle blocks (1 + 4 / e), which
    // serve 6 and 5; 4 and 3 are in use by this read-ahead, so for 2 nothing is left to evict.
    ASSERT_EQ(read(5 * kB, 10), expected(5 * kB, 10));
    EXPECT_EQ(handle->read_cache_state(),
              (std::map<int64_t, bool>{{3, true}, {4, true}, {5, false}, {6, true}}));
    EXPECT_EQ(read(kB, kB), expected(kB, kB));
}

TEST_F(FileHandleReadTest, AppendableBlockShorterThanTheFileIsReadAgain) {
    cfg._full_cache_threshold = 1 << 20;
    cfg._seq_read_count = 100;
    open(make_content(kB + kB / 2, 12), 0, /*appendable=*/true);
    ASSERT_EQ(inode->object_type(), ObjectType::APPEND);
    ASSERT_EQ(read(0, 10), expected(0, 10));
    run_all_queued();  // block 2 cached with half a block

    content_ = content_ + make_content(kB, 13);
    store.put_version(kKey, content_, "e1", 1001, true);
    ObjectMetaData meta;
    bool is_dir = false;
    bool is_prefix = false;
    ASSERT_TRUE(store.head_object(kKey, &meta, is_dir, is_prefix).ok());
    EXPECT_TRUE(handle->check_read_meta(meta));
    EXPECT_EQ(handle->file_size(), static_cast<int64_t>(content_.size()));
    EXPECT_EQ(read(kB + kB / 2, kB), expected(kB + kB / 2, kB));
}

struct GcCase {
    const char* name;
    int idle_expires_ms;
    std::chrono::milliseconds gc_line_from_now;
    size_t want_blocks;
};

class ReadCacheGcTest : public FileHandleReadTest, public ::testing::WithParamInterface<GcCase> {};

TEST_P(ReadCacheGcTest, DropsIdleCache) {
    const GcCase& c = GetParam();
    cfg._full_cache_threshold = 1 << 20;
    cfg._seq_read_count = 100;
    cfg._idle_cache_expires = c.idle_expires_ms;
    open(make_content(2 * kB, 14));
    ASSERT_EQ(read(0, 2 * kB), expected(0, 2 * kB));  // loads both blocks itself
    ASSERT_EQ(handle->read_cache_block_count(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    handle->gc_read_cache(Clock::now() + c.gc_line_from_now);
    EXPECT_EQ(handle->read_cache_block_count(), c.want_blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Gc, ReadCacheGcTest,
    ::testing::Values(GcCase{"IdleReaderLosesAll", 0, std::chrono::hours(-1), 0},
                      GcCase{"ActiveReaderKeepsRecentBlocks", 3600000, std::chrono::hours(-1), 2},
                      GcCase{"ActiveReaderLosesOldBlocks", 3600000, std::chrono::seconds(1), 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct CollectCase {
    const char* name;
    bool force;
    int data_expires_s;
    size_t want_blocks;
};

class CollectorTest : public FileHandleReadTest,
                      public ::testing::WithParamInterface<CollectCase> {};

// The collector finds the open file through the read pool's records and the inode's handle.
TEST_P(CollectorTest, ForcedCollectionShortensTheIdleDeadline) {
    const CollectCase& c = GetParam();
    cfg._full_cache_threshold = 1 << 20;
    cfg._seq_read_count = 100;
    cfg._idle_cache_expires = 3600000;
    cfg._data_expires = c.data_expires_s;
    create_mem_pools();  // a handle opened through the inode uses the process-wide pools
    ScopeGuard drop_pools([] {
        g_read_mem_pool.reset();
        g_write_mem_pool.reset();
        g_append_mem_pool.reset();
        g_work_mem_pool.reset();
    });
    g_task_mgr = &mgr;  // and the process-wide task manager, wired as the daemon wires it
    ScopeGuard drop_mgr([] { g_task_mgr = nullptr; });
    install_file_handle_hooks();
    store.put_version(kKey, make_content(2 * kB, 15), "e1", 1000);
    int err = 0;
    inode = g_inode_cache.ref(kKey, &err, false);  // where the handle looks its inode up
    ASSERT_TRUE(inode) << err;
    ScopeGuard drop_inode([this] { g_inode_cache.unref(inode); });
    ASSERT_EQ(inode->do_file_open(O_RDONLY, nullptr), 0);
    std::shared_ptr<TovfsFileHandle> fh = inode->fh();
    ASSERT_TRUE(fh);
    {
        ReadBufferCtx ctx;
        ASSERT_EQ(fh->read(ctx, 2 * kB, 0, 0), 2 * kB);  // loads both blocks itself
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    gc_read_buffers(c.force, *g_read_mem_pool, g_inode_cache);
    EXPECT_EQ(fh->read_cache_block_count(), c.want_blocks);
    EXPECT_EQ(inode->do_close(fh), 0);
}

// Blocks were last used 300 ms ago: a forced collection with 1 s expiry keeps 250 ms.
INSTANTIATE_TEST_SUITE_P(Collect, CollectorTest,
                         ::testing::Values(CollectCase{"Regular", false, 1, 2},
                                           CollectCase{"Forced", true, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarvo::tov::tovfs2
