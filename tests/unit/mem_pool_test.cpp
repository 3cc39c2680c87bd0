// Buffers, read-reply pieces, the bounded memory pools (caps, back-pressure,
// buffers still referenced elsewhere, shrinking) and the scratch pool.
#include "mem/mem_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg.h"
#include "mem/buffer.h"
#include "mem/dynamic_bitmap.h"
#include "mem/read_buffer_ctx.h"
#include "mem/wait_counter.h"

namespace zarvo::tov::tovfs2 {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock since t.
int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// ---- Buffer ---------------------------------------------------------------

TEST(BufferTest, EofAndCopyOperations) {
    constexpr size_t kCap = 16;
    enum Op { UPDATE_EOF, FORCE_EOF, APPEND, PUT, PAD_ZERO };
    struct Case {
        const char* name;
        size_t start_eof;  // the buffer is filled with 'A' and its eof set to this
        Op op;
        size_t arg;   // eof / offset / target
        size_t size;  // bytes of 'x' for APPEND and PUT
        size_t want_eof;
        const char* want;  // the first kCap bytes afterwards ('.' stands for 0)
    };
    // "put past eof": eof 2, 2 bytes at 6, so bytes 2 to 5 become zero and eof 8. "put overflow"
    // would end at 17 > 16 and writes nothing. SIZE_MAX plus 2 wraps to 1 and is refused. "append
    // overflow" at eof 14 needs 18 bytes and changes nothing.
    const Case cases[] = {
        {"update_eof raises", 4, UPDATE_EOF, 10, 0, 10, "AAAAAAAAAAAAAAAA"},
        {"update_eof never lowers", 8, UPDATE_EOF, 3, 0, 8, "AAAAAAAAAAAAAAAA"},
        {"update_eof clamps to capacity", 4, UPDATE_EOF, 20, 0, kCap, "AAAAAAAAAAAAAAAA"},
        {"force_eof lowers", 8, FORCE_EOF, 3, 0, 3, "AAAAAAAAAAAAAAAA"},
        {"force_eof clamps to capacity", 8, FORCE_EOF, 17, 0, kCap, "AAAAAAAAAAAAAAAA"},
        {"append fits", 4, APPEND, 0, 4, 8, "AAAAxxxxAAAAAAAA"},
        {"append fills exactly", 12, APPEND, 0, 4, kCap, "AAAAAAAAAAAAxxxx"},
        {"append overflow writes nothing", 14, APPEND, 0, 4, 14, "AAAAAAAAAAAAAAAA"},
        {"put past eof zero-fills gap", 2, PUT, 6, 2, 8, "AA....xxAAAAAAAA"},
        {"put below eof keeps eof", 10, PUT, 3, 2, 10, "AAAxxAAAAAAAAAAA"},
        {"put ending at capacity", 0, PUT, 14, 2, kCap, "..............xx"},
        {"put overflow writes nothing", 2, PUT, 15, 2, 2, "AAAAAAAAAAAAAAAA"},
        {"put with wrapping offset refused", 2, PUT, SIZE_MAX, 2, 2, "AAAAAAAAAAAAAAAA"},
        {"pad_zero below eof does nothing", 9, PAD_ZERO, 5, 0, 9, "AAAAAAAAAAAAAAAA"},
        {"pad_zero zero-fills", 3, PAD_ZERO, 9, 0, 9, "AAA......AAAAAAA"},
        {"pad_zero clamps to capacity", 3, PAD_ZERO, 40, 0, kCap, "AAA............."},
    };
    const std::string xs(kCap, 'x');
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Buffer buf(kCap);
        const std::string fill(kCap, 'A');
        // Filling all 16 bytes first means any '.' afterwards was written as zero by the operation
        // under test.
        buf.put(fill.data(), kCap, 0);
        // force_eof lowers eof from 16 too, which update_eof never does.
        buf.force_eof(tc.start_eof);
        switch (tc.op) {
            case UPDATE_EOF:
                buf.update_eof(tc.arg);
                break;
            case FORCE_EOF:
                buf.force_eof(tc.arg);
                break;
            case APPEND:
                buf.append(xs.data(), tc.size);
                break;
            case PUT:
                buf.put(xs.data(), tc.size, tc.arg);
                break;
            case PAD_ZERO:
                buf.pad_zero(tc.arg);
                break;
        }
        EXPECT_EQ(buf.eof(), tc.want_eof);
        // All kCap bytes are read whatever the eof, so bytes past eof are checked as well.
        std::string got(buf.data(), kCap);
        for (char& c : got) {
            if (c == '\0') c = '.';
        }
        EXPECT_EQ(got, tc.want);
    }
}

TEST(BufferTest, PageAlignedAndMoveLeavesSourceEmpty) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    Buffer a(10000);
    // 10000 is not a multiple of the page size, yet the storage starts on a page boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % page, 0u);
    a.append("hello", 5);
    char* storage = a.data();

    // The move hands over storage, eof and capacity and leaves the source with null data, eof 0
    // and capacity 0.
    Buffer b(std::move(a));
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(b.eof(), 5u);
    EXPECT_EQ(b.max_size(), 10000u);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.eof(), 0u);
    EXPECT_EQ(a.max_size(), 0u);

    Buffer c(8);
    // Move assignment over an existing 8-byte buffer takes b's storage the same way.
    c = std::move(b);
    EXPECT_EQ(c.data(), storage);
    EXPECT_EQ(c.max_size(), 10000u);
    EXPECT_EQ(b.data(), nullptr);

    // Zero capacity allocates nothing.
    Buffer empty(0);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.max_size(), 0u);
}

// ---- ReadBufferCtx, DynamicBitmap, WaitCounter -----------------------------

TEST(ReadBufferCtxTest, KeepsUpToThreePiecesAndTheirBuffers) {
    ReadBufferCtx ctx;
    std::vector<BufferPtr> bufs;
    for (int i = 0; i < 4; ++i) bufs.push_back(std::make_shared<Buffer>(64));
    const auto before = bufs[0]->atime();
    // The pause makes the touch from add_buffer measurably newer than the baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

    // Piece i points i bytes into buffer i and is 10 + i bytes long.
    for (int i = 0; i < 4; ++i) ctx.add_buffer(bufs[i], bufs[i]->data() + i, 10 + i);

    // The fourth add is dropped, so the total is 10 + 11 + 12 = 33.
    ASSERT_EQ(ctx.count(), kMaxFuseBufCount);
    EXPECT_EQ(ctx.total_size(), 10u + 11u + 12u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ctx.piece(i).mem, bufs[i]->data() + i);
        // Use count 2: the context holds its own reference next to the vector's.
        EXPECT_EQ(bufs[i].use_count(), 2) << "the context keeps piece " << i << " alive";
    }
    EXPECT_GT(bufs[0]->atime(), before);
    EXPECT_EQ(bufs[3].use_count(), 1) << "the dropped fourth piece is not held";
    EXPECT_EQ(ctx.ext_buffer(), nullptr);
}

TEST(DynamicBitmapTest, GrowsOnSetAndClears) {
    DynamicBitmap bits;
    EXPECT_FALSE(bits.test(0));
    EXPECT_FALSE(bits.test(100000));
    bits.set(0);
    bits.set(63);
    bits.set(64);
    bits.set(130);
    // Neighbours of the set bits and 191 and 192 must stay clear; the far index tested before any
    // set must read false.
    for (size_t n : {0, 63, 64, 130}) EXPECT_TRUE(bits.test(n)) << n;
    for (size_t n : {1, 62, 65, 129, 131, 191, 192}) EXPECT_FALSE(bits.test(n)) << n;
    bits.clear();
    EXPECT_FALSE(bits.test(130));
}

TEST(WaitCounterThreads, WaitReturnsWhenCountReachesTarget) {
    WaitCounter counter;
    counter.inc();
    counter.inc();
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        // wait(0) blocks until the count reaches 0; the 20 ms pause shows it did not return while
        // the count was 2.
        counter.wait(0);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    counter.dec();
    counter.dec();
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(counter.count(), 0);
}

// ---- MemPool ---------------------------------------------------------------

constexpr int64_t kPage = 4096;

// Sets the memory configuration per test and restores it; the process-wide
// counter must be back to zero when each test's pools are gone.
class MemPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _saved_limit = cfg._mem_limit.load();
        _saved_interval = cfg._mem_shrink_interval.load();
        _saved_worker = cfg._worker_buffer_size;
        // Every pool of the previous test must have given its memory back; a leak shows up here.
        ASSERT_EQ(mem_pool_total_acquired(), 0);
        // 4 pages with interval 0 caps one pool at half, two one-page buffers.
        set_limit(4 * kPage, 0);
    }
    void TearDown() override {
        // Clears any hook a test set, since it may capture that test's locals.
        set_mem_pressure_hook(nullptr);
        cfg._mem_limit = _saved_limit;
        cfg._mem_shrink_interval = _saved_interval;
        cfg._worker_buffer_size = _saved_worker;
    }
    static void set_limit(int64_t limit, int interval) {
        cfg._mem_limit = limit;
        cfg._mem_shrink_interval = interval;
    }

  private:
    int64_t _saved_limit = 0;
    int _saved_interval = 0;
    int64_t _saved_worker = 0;
};

TEST_F(MemPoolTest, PoolCapDependsOnShrinkInterval) {
    struct Case {
        int64_t limit_pages;
        int interval;
        int want_buffers;
    };
    // Interval 0 or negative allows half the limit, 2 of 4 pages; 30 allows all 4. With 5 pages
    // the cap is 2.5: after two buffers 2 pages is still below it, so a third comes and the pool
    // ends at 3.
    const Case cases[] = {
        {4, 0, 2},   // no periodic shrink: half the limit
        {4, -1, 2},  // negative counts as off
        {4, 30, 4},  // shrinking on: the whole limit
        {5, 0, 3},   // checked before allocating: may pass the cap by less than a buffer
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.limit_pages << " pages, interval " << tc.interval);
        set_limit(tc.limit_pages * kPage, tc.interval);
        MemPool pool("read", kPage);
        std::vector<BufferPtr> held;
        // Wait 0 returns nullptr at once at the cap, which ends the loop.
        while (BufferPtr b = pool.acquire(1, 0)) {
            EXPECT_EQ(b->max_size(), static_cast<size_t>(kPage));
            held.push_back(std::move(b));
            ASSERT_LE(held.size(), 100u);
        }
        EXPECT_EQ(static_cast<int>(held.size()), tc.want_buffers);
        EXPECT_EQ(pool.acquired(), tc.want_buffers * kPage);
        // The global total equals this pool's only because the previous iteration's pool,
        // destroyed at the end of its loop body, gave its memory back.
        EXPECT_EQ(mem_pool_total_acquired(), tc.want_buffers * kPage);
        for (BufferPtr& b : held) pool.release(b, 1);
    }
}

TEST_F(MemPoolTest, PoolsShareTheGlobalLimit) {
    // Interval 30 lets each pool use the whole 4-page limit, which both share.
    set_limit(4 * kPage, 30);
    MemPool write("write", kPage);
    MemPool read("read", 2 * kPage);
    std::vector<BufferPtr> w;
    for (int i = 0; i < 3; ++i) w.push_back(write.acquire(1, 0));
    for (const BufferPtr& b : w) ASSERT_NE(b, nullptr);
    // 3 of 4 pages used: one more allocation may start, and overshoots.
    BufferPtr r = read.acquire(2, 0);
    // 3 pages were used before this request, below 4, so the 2-page buffer is allowed and the
    // total reaches 5.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(mem_pool_total_acquired(), 5 * kPage);
    // At 5 of 4 pages neither pool may allocate more.
    EXPECT_EQ(read.acquire(2, 0), nullptr);
    EXPECT_EQ(write.acquire(1, 0), nullptr);

    for (BufferPtr& b : w) write.release(b, 1);
    read.release(r, 2);
    EXPECT_EQ(mem_pool_total_acquired(), 5 * kPage) << "idle buffers stay counted";
}

// Buffers smaller than a page are counted against the same limits, never handed out again, and
// freed (uncounted) when their last user lets go, also after the pool itself is gone.
TEST_F(MemPoolTest, SizedBuffersCountAndAreFreedNotKept) {
    set_limit(4 * kPage, 30);
    auto pool = std::make_unique<MemPool>("write", kPage);
    // The quarter page for inode 3 counts as 1024 bytes in the pool and the global total.
    BufferPtr small = pool->acquire_sized(3, kPage / 4, 0);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->max_size(), static_cast<size_t>(kPage / 4));
    EXPECT_EQ(pool->acquired(), kPage / 4);
    EXPECT_EQ(mem_pool_total_acquired(), kPage / 4);
    EXPECT_EQ(pool->held(3), 1);
    // A whole page asked as "sized" is an ordinary page.
    BufferPtr page = pool->acquire_sized(3, kPage * 2, 0);
    ASSERT_TRUE(page);
    // Two pages asked through acquire_sized give one ordinary page, not a two-page buffer.
    EXPECT_EQ(page->max_size(), static_cast<size_t>(kPage));

    // Released while still referenced: freed when that reference goes, not pooled.
    BufferPtr reply = small;
    pool->release(small, 3);
    // Inode 3 still holds the page; while reply references the small buffer its 1024 bytes stay
    // counted beside the 4096.
    EXPECT_EQ(pool->held(3), 1);
    EXPECT_EQ(pool->acquired(), kPage + kPage / 4);
    reply.reset();
    // Dropping the last reference frees and uncounts it: back to 4096.
    EXPECT_EQ(pool->acquired(), kPage);
    pool->release(page, 3);
    BufferPtr again = pool->acquire(3, 0);
    EXPECT_EQ(again->max_size(), static_cast<size_t>(kPage));

    // Sized buffers fill the cap like pages do.
    std::vector<BufferPtr> held;
    // Half pages for inode 4 fill the 4-page cap: the page already out plus six halves of 2048
    // bytes is 4 pages, and the next request is refused.
    while (BufferPtr b = pool->acquire_sized(4, kPage / 2, 0)) {
        held.push_back(std::move(b));
        ASSERT_LE(held.size(), 100u);
    }
    EXPECT_EQ(held.size(), 6u);  // 1 page + 6 half pages reach 4 pages
    // Keeps one half page alive past its release and past the pool's destruction.
    BufferPtr outliving = held.back();
    for (BufferPtr& b : held) pool->release(b, 4);
    pool->release(again, 3);
    pool.reset();
    // With the pool gone only the outliving 2048 bytes stay counted; dropping them brings the
    // total to 0.
    EXPECT_EQ(mem_pool_total_acquired(), kPage / 2);
    outliving.reset();
    EXPECT_EQ(mem_pool_total_acquired(), 0);
}

TEST_F(MemPoolTest, ExhaustedPoolFailsAtOnceOrAfterTheWait) {
    MemPool pool("write", kPage);
    BufferPtr a = pool.acquire(1, 0);
    BufferPtr b = pool.acquire(1, 0);
    ASSERT_TRUE(a && b);

    auto t0 = Clock::now();
    EXPECT_EQ(pool.acquire(1, 0), nullptr);
    // With wait 0 the failure is immediate; with 100 it comes only after at least 100 ms.
    EXPECT_LT(ms_since(t0), 1000);

    t0 = Clock::now();
    EXPECT_EQ(pool.acquire(1, 100), nullptr);
    const int64_t waited = ms_since(t0);
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 5000);
}

TEST_F(MemPoolTest, ReleaseRecyclesAtFrontWithEofResetAndTracksInodes) {
    MemPool pool("read", kPage);
    BufferPtr a = pool.acquire(7, 0);
    BufferPtr b = pool.acquire(7, 0);
    BufferPtr c = pool.acquire(8, 0);  // the cap is half of four pages
    EXPECT_EQ(c, nullptr);
    // Raising the limit to 8 pages raises the cap to 4 buffers, so the same request now succeeds
    // in the same pool.
    set_limit(8 * kPage, 0);
    c = pool.acquire(8, 0);
    ASSERT_TRUE(a && b && c);
    // records_snapshot maps each inode to the number of buffers it holds.
    EXPECT_EQ(pool.records_snapshot(), (std::unordered_map<uint64_t, int64_t>{{7, 2}, {8, 1}}));

    a->append("data", 4);
    Buffer* a_raw = a.get();
    pool.release(a, 7);
    EXPECT_EQ(a, nullptr) << "release takes the caller's pointer";
    EXPECT_EQ(pool.records_snapshot(), (std::unordered_map<uint64_t, int64_t>{{7, 1}, {8, 1}}));

    // The released buffer goes out again, here to inode 9, with eof reset from 4 to 0.
    BufferPtr again = pool.acquire(9, 0);
    EXPECT_EQ(again.get(), a_raw);
    EXPECT_EQ(again->eof(), 0u);
    // Three pages out: again, b and c.
    EXPECT_EQ(pool.acquired(), 3 * kPage);

    BufferPtr none;
    pool.release(none, 9);  // ignored
    pool.release(again, 9);
    pool.release(b, 7);
    pool.release(c, 8);
    EXPECT_TRUE(pool.records_snapshot().empty());
    // Released buffers stay in the pool instead of being freed: three idle, and no inode holds
    // anything.
    EXPECT_EQ(pool.pool_size(), 3u);
}

TEST_F(MemPoolTest, BufferStillReferencedIsNeitherHandedOutNorFreed) {
    // 2 pages with interval 30: the cap is exactly two buffers.
    set_limit(2 * kPage, 30);
    MemPool pool("read", kPage);
    BufferPtr a = pool.acquire(1, 0);
    BufferPtr b = pool.acquire(1, 0);
    BufferPtr reply_ref = a;  // e.g. an in-flight read reply
    pool.release(b, 1);
    // Released while reply_ref still holds it, a goes behind b instead of to the front.
    pool.release(a, 1);
    // a was released last but is still referenced: it went behind b.
    BufferPtr first = pool.acquire(1, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first.get(), reply_ref.get());
    // At the cap, the only idle buffer is still referenced and must not be reused.
    EXPECT_EQ(pool.acquire(1, 0), nullptr) << "the referenced buffer must not be handed out";

    pool.release(first, 1);  // front again: pool is [first, a]
    // Shrink frees the free front buffer but stops at the referenced one.
    EXPECT_TRUE(pool.shrink());
    EXPECT_EQ(pool.pool_size(), 1u);
    EXPECT_FALSE(pool.shrink()) << "front buffer still referenced";
    EXPECT_EQ(pool.pool_size(), 1u);

    Buffer* raw = reply_ref.get();
    reply_ref.reset();
    // Once the outside reference is gone the same buffer goes out again.
    BufferPtr got = pool.acquire(1, 0);
    EXPECT_EQ(got.get(), raw);
    pool.release(got, 1);
}

TEST_F(MemPoolTest, ShrinkFreesBuffersThatStayedIdleSinceLastShrink) {
    set_limit(16 * kPage, 30);
    MemPool pool("write", kPage);
    // cycle(n) holds n buffers at once, then returns them all.
    auto cycle = [&](int n) {
        std::vector<BufferPtr> held;
        for (int i = 0; i < n; ++i) held.push_back(pool.acquire(1, 0));
        for (BufferPtr& b : held) {
            ASSERT_NE(b, nullptr);
            pool.release(b, 1);
        }
    };
    cycle(4);
    // With no earlier shrink all four idle buffers go.
    EXPECT_TRUE(pool.shrink()) << "first shrink frees every idle buffer";
    EXPECT_EQ(pool.pool_size(), 0u);
    EXPECT_EQ(pool.acquired(), 0);
    EXPECT_EQ(mem_pool_total_acquired(), 0);

    cycle(4);  // four new buffers, idle
    cycle(3);  // at most three were in use at once: one stayed idle all along
    // After cycle(4) and cycle(3), shrink frees one of the four.
    EXPECT_TRUE(pool.shrink());
    EXPECT_EQ(pool.pool_size(), 3u);
    EXPECT_EQ(pool.acquired(), 3 * kPage);

    // Nothing used since: all three stayed idle.
    EXPECT_TRUE(pool.shrink());
    // Unused since the last shrink, all three go.
    EXPECT_EQ(pool.pool_size(), 0u);
    EXPECT_FALSE(pool.shrink()) << "empty pool";
}

// Idle buffers are memory no file uses: an allocation that finds no room under the caps frees
// them before it would wait or fail, in its own pool (here for a buffer of another size) and in
// the other pools, whose buffers have other sizes but count against the same global limit. A
// buffer still referenced elsewhere is never freed.
TEST_F(MemPoolTest, IdleBuffersMakeRoomBeforeAnyoneWaits) {
    {
        SCOPED_TRACE("same pool, capped at half the limit");
        // Interval 0 caps the write pool at 2 of 4 pages, which a and b fill.
        set_limit(4 * kPage, 0);
        MemPool write("write", kPage);
        BufferPtr a = write.acquire(1, 0);
        BufferPtr b = write.acquire(1, 0);
        ASSERT_TRUE(a && b);
        BufferPtr reply = a;  // still in use, e.g. by a read reply
        write.release(a, 1);
        write.release(b, 1);
        // The cap is full, so idle b is freed to make room while a, still referenced by reply,
        // stays: a's page plus 1024 bytes counted and one idle buffer.
        BufferPtr small = write.acquire_sized(2, kPage / 4, 0);
        ASSERT_TRUE(small);
        EXPECT_EQ(write.acquired(), kPage + kPage / 4);
        EXPECT_EQ(write.pool_size(), 1u);
        write.release(small, 2);
    }
    {
        SCOPED_TRACE("another pool, every pool may take the whole limit");
        // Interval 30 lets each pool take all 4 pages, so two 2-page read buffers fill the global
        // limit.
        set_limit(4 * kPage, 30);
        MemPool read("read", 2 * kPage);
        MemPool write("write", kPage);
        std::vector<BufferPtr> blocks;
        while (BufferPtr b = read.acquire(3, 0)) blocks.push_back(std::move(b));
        ASSERT_EQ(blocks.size(), 2u);
        for (BufferPtr& b : blocks) read.release(b, 3);
        ASSERT_EQ(mem_pool_total_acquired(), 4 * kPage);
        std::vector<BufferPtr> parts;
        // Each one-page write request finds the global limit full and frees idle read buffers
        // first; by the end both are gone and read counts 0.
        for (int i = 0; i < 4; ++i) {
            parts.push_back(write.acquire(4, 0));
            ASSERT_TRUE(parts.back()) << i;
        }
        EXPECT_EQ(read.acquired(), 0);
        EXPECT_EQ(mem_pool_total_acquired(), 4 * kPage);
        // The write pool's four pages are all held and read has nothing idle, so the request
        // fails.
        EXPECT_EQ(read.acquire(3, 0), nullptr) << "nothing idle is left to free";
        for (BufferPtr& b : parts) write.release(b, 4);
    }
}

// The maintenance thread gives back what lay idle long: buffers released before the line go,
// later ones and those still referenced stay.
TEST_F(MemPoolTest, ReleaseIdleFreesBuffersIdleSinceBeforeTheLine) {
    MemPool pool("write", kPage);
    BufferPtr early = pool.acquire(1, 0);
    BufferPtr late = pool.acquire(1, 0);
    pool.release(early, 1);
    // Sleeps on both sides of the line keep early and late apart on the steady clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const Clock::time_point line = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pool.release(late, 1);
    // Only early, released before the line, is freed; late stays idle and counted.
    EXPECT_EQ(pool.release_idle(line), 1u);
    EXPECT_EQ(pool.pool_size(), 1u);
    EXPECT_EQ(pool.acquired(), kPage);

    BufferPtr busy = pool.acquire(1, 0);
    BufferPtr reply = busy;
    pool.release(busy, 1);
    // Even with a line an hour ahead a buffer referenced elsewhere stays; once the reference drops
    // it goes.
    EXPECT_EQ(pool.release_idle(Clock::now() + std::chrono::hours(1)), 0u);
    reply.reset();
    EXPECT_EQ(pool.release_idle(Clock::now() + std::chrono::hours(1)), 1u);
    EXPECT_EQ(pool.acquired(), 0);
    EXPECT_EQ(mem_pool_total_acquired(), 0);
}

TEST_F(MemPoolTest, ShrinkKeepsBuffersWhenAllWereInUse) {
    set_limit(16 * kPage, 30);
    MemPool pool("write", kPage);
    pool.shrink();  // low-water mark starts fresh
    std::vector<BufferPtr> held;
    for (int i = 0; i < 2; ++i) held.push_back(pool.acquire(1, 0));
    for (BufferPtr& b : held) pool.release(b, 1);
    // Both buffers are back in use together, so neither went unused since the shrink at the start
    // and nothing is freed.
    for (int i = 0; i < 2; ++i) held[i] = pool.acquire(1, 0);  // leaves 0 idle
    for (BufferPtr& b : held) pool.release(b, 1);
    EXPECT_FALSE(pool.shrink());
    EXPECT_EQ(pool.pool_size(), 2u);
}

TEST_F(MemPoolTest, RetryCallsPressureHookAfterEveryFailedAttempt) {
    MemPool pool("write", kPage);
    BufferPtr a = pool.acquire(1, 0);
    BufferPtr b = pool.acquire(1, 0);
    ASSERT_TRUE(a && b);

    std::atomic<int> calls{0};
    set_mem_pressure_hook([&] { calls.fetch_add(1); });
    // With both buffers held every attempt fails; with arguments 2 and 1 the test expects three
    // hook calls.
    EXPECT_EQ(pool.acquire_with_retry(1, 2, 1), nullptr);
    EXPECT_EQ(calls.load(), 3);

    // A hook that gives memory back lets the next attempt succeed.
    calls = 0;
    set_mem_pressure_hook([&] {
        calls.fetch_add(1);
        // The hook's release of a frees room, so the attempt after the first failure succeeds
        // after one call.
        pool.release(a, 1);
    });
    BufferPtr c = pool.acquire_with_retry(1, 10, 1);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(calls.load(), 1);

    calls = 0;
    pool.release(c, 1);
    // c was just released, so the first attempt succeeds and no hook runs.
    BufferPtr d = pool.acquire_with_retry(1, 10, 1000);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(calls.load(), 0) << "no hook when the first attempt succeeds";
    pool.release(d, 1);
    pool.release(b, 1);
}

TEST_F(MemPoolTest, WorkPoolSizeRules) {
    // Requests up to the standard 8192 get a buffer of exactly that size; larger ones get their
    // own size.
    cfg._worker_buffer_size = 8192;
    WorkMemPool work;

    BufferPtr small = work.get_buffer(100);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->max_size(), 8192u);
    small->append("abc", 3);
    Buffer* raw = small.get();
    // Release clears the caller's pointer and keeps the standard-size buffer idle for reuse, with
    // eof reset.
    work.release_buffer(small);
    EXPECT_EQ(small, nullptr);
    EXPECT_EQ(work.idle_count(), 1u);
    BufferPtr reused = work.get_buffer(8192);
    EXPECT_EQ(reused.get(), raw);
    EXPECT_EQ(reused->eof(), 0u);

    BufferPtr big = work.get_buffer(10000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->max_size(), 10000u);
    // 10000 bytes is above the standard size, so the buffer is not kept.
    work.release_buffer(big);
    EXPECT_EQ(work.idle_count(), 0u) << "oversized buffers are not kept";

    work.release_buffer(reused);
    ASSERT_EQ(work.idle_count(), 1u);
    // After a change of the standard size, old-size buffers are neither kept
    // nor handed out.
    cfg._worker_buffer_size = 16384;
    BufferPtr fresh = work.get_buffer(12000);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->max_size(), 16384u);
    BufferPtr old_size = std::make_shared<Buffer>(8192);
    work.release_buffer(old_size);
    EXPECT_EQ(work.idle_count(), 0u);
    work.release_buffer(fresh);
    EXPECT_EQ(work.idle_count(), 1u);
    EXPECT_EQ(mem_pool_total_acquired(), 0) << "the scratch pool is not counted";
}

TEST_F(MemPoolTest, WorkPoolShrinkHalvesIdleStack) {
    cfg._worker_buffer_size = 4096;
    WorkMemPool work;
    // An empty idle stack gives false.
    EXPECT_FALSE(work.shrink());
    std::vector<BufferPtr> held;
    for (int i = 0; i < 5; ++i) held.push_back(work.get_buffer(1));
    for (BufferPtr& b : held) work.release_buffer(b);
    ASSERT_EQ(work.idle_count(), 5u);
    // Each shrink keeps half the idle buffers rounded down: 5 to 2, 2 to 1, 1 to 0.
    EXPECT_TRUE(work.shrink());
    EXPECT_EQ(work.idle_count(), 2u);
    EXPECT_TRUE(work.shrink());
    EXPECT_EQ(work.idle_count(), 1u);
    EXPECT_TRUE(work.shrink());
    EXPECT_EQ(work.idle_count(), 0u);
}

TEST_F(MemPoolTest, CreateMemPoolsFollowsConfig) {
    const int64_t saved_append = cfg._append_buffer_size;
    const int64_t saved_block = cfg._block_size;
    const int64_t saved_part = cfg._multipart_size;
    cfg._block_size = 2 * kPage;
    cfg._multipart_size = 3 * kPage;
    // Two rounds, with and without an append size; each create_mem_pools call rebuilds the globals
    // from cfg.
    for (int64_t append : {int64_t{0}, kPage}) {
        cfg._append_buffer_size = append;
        create_mem_pools();
        ASSERT_TRUE(g_write_mem_pool && g_read_mem_pool && g_work_mem_pool);
        EXPECT_EQ(g_write_mem_pool->pool_type(), "write");
        // The write page is the multipart size (3 pages), the read page the block size (2 pages);
        // the append pool exists only for a nonzero append size, which becomes its page.
        EXPECT_EQ(g_write_mem_pool->page_size(), 3 * kPage);
        EXPECT_EQ(g_read_mem_pool->pool_type(), "read");
        EXPECT_EQ(g_read_mem_pool->page_size(), 2 * kPage);
        if (append == 0) {
            EXPECT_EQ(g_append_mem_pool, nullptr);
        } else {
            ASSERT_NE(g_append_mem_pool, nullptr);
            EXPECT_EQ(g_append_mem_pool->pool_type(), "append");
            EXPECT_EQ(g_append_mem_pool->page_size(), kPage);
        }
    }
    // Destroying the globals returns their memory so the next test starts at zero; then the saved
    // sizes come back.
    g_write_mem_pool.reset();
    g_read_mem_pool.reset();
    g_append_mem_pool.reset();
    g_work_mem_pool.reset();
    cfg._append_buffer_size = saved_append;
    cfg._block_size = saved_block;
    cfg._multipart_size = saved_part;
}

// ---- concurrency -------------------------------------------------------------

using MemPoolConcurrency = MemPoolTest;

TEST_F(MemPoolConcurrency, ReleaseWakesWaitingAcquirer) {
    MemPool pool("write", kPage);
    BufferPtr a = pool.acquire(1, 0);
    BufferPtr b = pool.acquire(1, 0);
    ASSERT_TRUE(a && b);
    Buffer* raw = a.get();
    BufferPtr got;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        // Waits up to 20 s while inode 1 holds both buffers.
        got = pool.acquire(2, 20000);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "the pool is exhausted";
    const auto t0 = Clock::now();
    // Releasing a must wake the waiter with exactly that buffer; finishing under 10 s shows it was
    // woken, not timed out.
    pool.release(a, 1);
    waiter.join();
    EXPECT_LT(ms_since(t0), 10000);
    EXPECT_EQ(got.get(), raw);
    pool.release(got, 2);
    pool.release(b, 1);
}

TEST_F(MemPoolConcurrency, WaiterGetsBufferOnceLastOtherReferenceDrops) {
    // The one buffer the cap allows is the one reply_ref still holds.
    set_limit(2 * kPage, 0);  // one buffer at most
    MemPool pool("read", kPage);
    BufferPtr a = pool.acquire(1, 0);
    ASSERT_NE(a, nullptr);
    BufferPtr reply_ref = a;
    pool.release(a, 1);  // back of the pool, still referenced
    Buffer* raw = reply_ref.get();
    BufferPtr got;
    std::thread waiter([&] { got = pool.acquire(2, 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reply_ref.reset();  // no release, no signal: the waiter must poll
    waiter.join();
    // Once unreferenced, that same buffer reaches the waiter.
    EXPECT_EQ(got.get(), raw);
    pool.release(got, 2);
}

TEST_F(MemPoolConcurrency, ManyThreadsShareFewBuffers) {
    set_limit(4 * kPage, 0);  // two buffers for four threads
    MemPool pool("write", kPage);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::atomic<int> corrupt{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string pattern(kPage, static_cast<char>('a' + t));
            for (int i = 0; i < kRounds; ++i) {
                // Each thread waits up to 20 s under its own inode 100 + t.
                BufferPtr b = pool.acquire(100 + t, 20000);
                if (!b) {
                    failures.fetch_add(1);
                    continue;
                }
                // A buffer handed out must start empty; filling it with the thread's own letter
                // and comparing right away exposes a buffer shared with another thread at the same
                // time.
                if (b->eof() != 0) corrupt.fetch_add(1);
                b->append(pattern.data(), pattern.size());
                if (memcmp(b->data(), pattern.data(), pattern.size()) != 0) corrupt.fetch_add(1);
                pool.release(b, 100 + t);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(corrupt.load(), 0);
    // Never more than the two buffers the cap allows, and once all are released no inode holds a
    // record.
    EXPECT_LE(pool.acquired(), 2 * kPage);
    EXPECT_TRUE(pool.records_snapshot().empty());
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
