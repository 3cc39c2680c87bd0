// The windowed part writer behind TovfsFileHandle::write: parts filled out of order inside the
// window, submission when a part leaves it, the expiry timer, zero-filled holes at close, one
// PUT below a part, the hand-over of a memory image, and the bound on buffers held.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "config/cfg.h"
#include "data/data_cache.h"
#include "support/file_handle_fixture.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::FakeTovClient;
using test::UploadRequests;
using Type = TovfsFileOpType;

constexpr int64_t kP = test::FileHandleFixture::kP;
const std::string& kKey = test::FileHandleFixture::kKey;

class WindowWriteTest : public test::FileHandleFixture {
  protected:
    // No memory files unless a test asks: writes go to the window at once.
    void open_window(int window, int workers, int64_t max_mem = 0) {
        cfg._write_ahead_window = window;
        cfg._max_mem_file_size = max_mem;
        open(std::nullopt, Type::Invalid, workers);
    }
};

struct Edit {
    int64_t offset;
    int64_t len;
};

struct OrderCase {
    const char* name;
    int window;
    std::vector<Edit> edits;
    UploadRequests want;
};

class WindowOrderTest : public WindowWriteTest, public ::testing::WithParamInterface<OrderCase> {};

// Whatever the order of the writes inside the window, the stored object is exactly the bytes
// written, with zeros wherever nothing was written.
TEST_P(WindowOrderTest, StoredObjectIsTheWrittenBytes) {
    const OrderCase& c = GetParam();
    open_window(c.window, 2);
    for (const Edit& e : c.edits) ASSERT_EQ(write(e.offset, e.len), e.len) << e.offset;
    EXPECT_EQ(handle->file_size(), static_cast<int64_t>(model.size()));
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
    EXPECT_EQ(requests(), c.want);
    EXPECT_EQ(store.uploads_in_progress(), 0u);
    EXPECT_EQ(write_pool->held(inode->ino()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, WindowOrderTest,
    ::testing::Values(
        OrderCase{"PartTwoThenPartOne", 4, {{kP, kP}, {0, kP}}, {0, 2, 1, 1, 0}},
        // Pieces of one part in reverse, crossing into the next part.
        OrderCase{"ReversedPiecesAcrossAPartEnd",
                  4,
                  {{kP + kP / 2, kP / 4}, {kP / 2, kP}, {0, kP / 2}},
                  {0, 2, 1, 1, 0}},
        // Parts 2 and 3 are holes below the last written part: stored as zeros.
        OrderCase{"HolesBetweenParts", 4, {{0, 100}, {3 * kP + 7, 50}}, {0, 4, 1, 1, 0}},
        // The window is full at part 3: part 1 leaves it padded and the stream goes on.
        OrderCase{"WindowOfTwoSlides", 2, {{0, kP}, {kP, kP}, {2 * kP, kP}, {3 * kP, 9}},
                  {0, 4, 1, 1, 0}},
        // Below one part, whatever the order: one PUT, no upload started.
        OrderCase{"SmallFileOutOfOrder", 4, {{500, 100}, {0, 300}}, {1, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A part pushed out of the window has gone to the store: a late write into it cannot be
// placed and is refused, and the file is not completed with a wrong part.
TEST_F(WindowWriteTest, LateWriteIntoASubmittedPartIsRefused) {
    open_window(2, 0);
    ASSERT_EQ(write(0, 10), 10);
    ASSERT_EQ(write(kP, 10), 10);
    EXPECT_EQ(mgr.pending_task_count(inode->ino()), 0u);
    ASSERT_EQ(write(2 * kP, 10), 10);
    // Part 1 left the window, padded to a full part.
    EXPECT_EQ(mgr.pending_task_count(inode->ino()), 1u);
    EXPECT_EQ(handle->ops_write()->pending_buffer_count(), 2u);
    EXPECT_EQ(write(5, 5), -ENOMEM);
    run_queued();
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
}

// The timer submits old parts but never the highest written one, which may still grow.
TEST_F(WindowWriteTest, ExpiryTimerKeepsTheLastPart) {
    open_window(8, 0);
    ASSERT_EQ(write(2 * kP, kP / 2), kP / 2);
    ASSERT_EQ(write(0, kP / 2), kP / 2);
    handle->ops_write()->try_expire_buffers(60000);  // nothing is that old yet
    EXPECT_EQ(mgr.pending_task_count(inode->ino()), 0u);
    handle->ops_write()->try_expire_buffers(0);
    EXPECT_EQ(mgr.pending_task_count(inode->ino()), 1u);
    EXPECT_EQ(handle->ops_write()->pending_buffer_count(), 1u);
    EXPECT_EQ(requests().inits, 1);
    run_queued();
    ASSERT_EQ(write(2 * kP + kP / 2, 10), 10);  // the last part still takes writes
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
}

// What keeps a part that is not the last in the window beyond the flush interval.
enum class Busy { kFilledOn, kWriterWaits };

class WindowTimerTest : public WindowWriteTest, public ::testing::WithParamInterface<Busy> {};

// A part leaves the window by the timer only once it was left alone for the interval: its
// residence counts from its last write, not from when it was created, and not while a writer
// of the file waits (for memory, or for its uploads) nor within the interval after the wait:
// that writer still has bytes for it.
TEST_P(WindowTimerTest, TakesOnlyPartsLeftAloneForTheInterval) {
    open_window(8, 0);
    ASSERT_EQ(write(0, 100), 100);
    ASSERT_EQ(write(2 * kP, 100), 100);  // the presumed last part
    if (GetParam() == Busy::kFilledOn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ASSERT_EQ(write(100, 100), 100);
    } else {
        handle->begin_writer_wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        handle->ops_write()->try_expire_buffers(0);
        EXPECT_EQ(mgr.pending_task_count(inode->ino()), 0u);
        handle->end_writer_wait();
    }
    handle->ops_write()->try_expire_buffers(400);
    EXPECT_EQ(mgr.pending_task_count(inode->ino()), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    handle->ops_write()->try_expire_buffers(400);
    EXPECT_EQ(mgr.pending_task_count(inode->ino()), 1u);
    run_queued();
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
}

INSTANTIATE_TEST_SUITE_P(Busy, WindowTimerTest, ::testing::Values(Busy::kFilledOn, Busy::kWriterWaits),
                         [](const auto& info) {
                             return info.param == Busy::kFilledOn ? "FilledOn" : "WriterWaits";
                         });

// A caller that must not block finds the window full (its parts still uploading) and is told
// so, with nothing written; the write goes through once an upload has given a buffer back.
TEST_F(WindowWriteTest, FullWindowStopsAWriteThatMustNotBlock) {
    open_window(2, 2);
    faulty.hold(test::FaultyTovClient::kUploadPart, kKey);
    auto try_write = [&](int64_t offset, int64_t len, WriteWait& wait) {
        const std::string data = test::make_content(static_cast<size_t>(len), 50 + offset);
        const int64_t n = handle->write(data.data(), data.size(), offset, &wait);
        if (n > 0) {
            if (model.size() < static_cast<size_t>(offset + n)) model.resize(offset + n, '\0');
            model.replace(offset, n, data.substr(0, n));
        }
        return n;
    };
    for (int64_t part = 0; part < 3; ++part) {
        WriteWait wait;
        ASSERT_EQ(try_write(part * kP, kP, wait), kP) << part;  // part 1 leaves the window
        ASSERT_FALSE(wait.waiting());
    }
    // Part 4 pushes part 2 out: with parts 1 and 2 uploading and part 3 staged the file holds
    // its window + 1 buffers.
    WriteWait wait;
    EXPECT_EQ(try_write(3 * kP, kP / 2, wait), 0);
    EXPECT_EQ(wait.reason, WriteWait::Reason::kWindow);
    EXPECT_EQ(write_pool->held(inode->ino()), 3);

    faulty.release_all();
    for (int i = 0; i < 500 && write_pool->held(inode->ino()) >= 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    WriteWait again;
    EXPECT_EQ(try_write(3 * kP, kP / 2, again), kP / 2);
    EXPECT_FALSE(again.waiting());
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
}

// A memory file that outgrows memory hands its image to the window, which goes on from there.
TEST_F(WindowWriteTest, MemoryImageIsTakenOver) {
    open_window(4, 2, 2 * kP);
    ASSERT_EQ(write(0, kP + 5), kP + 5);
    ASSERT_EQ(write(100, 20), 20);
    EXPECT_EQ(handle->op_type(), Type::MemFile);
    ASSERT_EQ(write(3 * kP, 30), 30);
    EXPECT_EQ(handle->op_type(), Type::Write);
    EXPECT_TRUE(handle->ops_write()->is_active());
    ASSERT_EQ(write(kP, 7), 7);  // part 2 of the image still takes writes
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
    EXPECT_EQ(requests(), (UploadRequests{0, 4, 1, 1, 0}));
}

// A fast writer never makes its file hold more than window + 1 buffers, even when no worker
// uploads: it uploads its own parts.
TEST_F(WindowWriteTest, BuffersHeldStayWithinTheWindow) {
    constexpr int kWindow = 3;
    open_window(kWindow, 0);
    int64_t peak = 0;
    for (int64_t pos = 0; pos < 20 * kP; pos += kP / 2) {
        ASSERT_EQ(write(pos, kP / 2), kP / 2);
        peak = std::max(peak, write_pool->held(inode->ino()));
    }
    EXPECT_LE(peak, kWindow + 1);
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
}

// A failed part upload fails the close, which aborts the upload and stores nothing.
TEST_F(WindowWriteTest, FailedPartAbortsTheUpload) {
    open_window(2, 0);
    store.fail(FakeTovClient::kUploadPart, -EIO, 1);
    ASSERT_EQ(write(0, kP), kP);
    ASSERT_EQ(write(kP, kP), kP);
    ASSERT_EQ(write(2 * kP, 10), 10);
    EXPECT_EQ(handle->close(false), -EIO);
    EXPECT_FALSE(store.exists(kKey));
    EXPECT_EQ(store.uploads_in_progress(), 0u);
    EXPECT_EQ(write_pool->held(inode->ino()), 0);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
