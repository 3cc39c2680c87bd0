// TovfsFileHandle write path: memory files edited anywhere, the switch of a sequential or
// growing file to streaming parts, refusals of the classic path and of the part limit, size
// changes, truncation during a stream, a writer short of buffers, and concurrent editors.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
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

class FileHandleWriteTest : public test::FileHandleFixture {
protected:
    // The close stores exactly the bytes written, with the expected requests, and leaves no
    // upload in progress and no dirty memory behind.
    void close_stores_the_model(const UploadRequests& want) {
        EXPECT_EQ(handle->close(false), 0);
        EXPECT_EQ(store.data(kKey), model);
        EXPECT_EQ(requests(), want);
        EXPECT_EQ(store.uploads_in_progress(), 0u);
        EXPECT_EQ(write_pool->records_snapshot().count(inode->ino()), 0u);
    }
};

struct Edit {
    int64_t offset;
    int64_t len;
};

struct MemoryCase {
    const char* name;
    int64_t existing;  // bytes stored before the open
    std::vector<Edit> edits;
    UploadRequests want;
};

class MemoryFileTest : public FileHandleWriteTest,
                       public ::testing::WithParamInterface<MemoryCase> {};

// Edits stay in memory, read back with zeros in gaps (whatever the pool's buffers held
// before), and the close stores exactly those bytes.
TEST_P(MemoryFileTest, EditsReadBackAndCloseStoresThem) {
    const MemoryCase& c = GetParam();
    open(c.existing > 0 ? std::optional(test::make_content(c.existing, 99)) : std::nullopt);
    dirty_write_pool(6);
    for (const Edit& e : c.edits) ASSERT_EQ(write(e.offset, e.len), e.len) << e.offset;
    EXPECT_EQ(handle->op_type(), Type::MemFile);
    EXPECT_EQ(handle->file_size(), static_cast<int64_t>(model.size()));
    EXPECT_EQ(read_back(), model);
    EXPECT_EQ(requests(), UploadRequests{});

    close_stores_the_model(c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, MemoryFileTest,
    ::testing::Values(
        MemoryCase{"OverwriteAndGapPastTheEnd", 0, {{0, 100}, {50, 20}, {300, 10}}, {1, 0, 0, 0, 0}},
        // The gap covers the rest of part 1, all of part 2 and the head of part 3.
        MemoryCase{"GapAcrossParts",
                   0,
                   {{0, 100}, {50, 20}, {2 * kP + 5, 100}},
                   {0, 3, 1, 1, 0}},
        MemoryCase{"ExactlyOnePartIsOnePut", 0, {{0, kP}, {10, 5}}, {1, 0, 0, 0, 0}},
        MemoryCase{"StoredObjectEdited", 100, {{50, 20}, {200, 10}}, {1, 0, 0, 0, 0}},
        MemoryCase{"StoredObjectOfThreePartsEdited",
                   2 * kP + 7,
                   {{kP - 3, 6}, {3 * kP, 4}},
                   {0, 4, 1, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct StreamCase {
    const char* name;
    int seq_write_count;     // cfg._seq_write_count
    int64_t seq_write_size;  // cfg._seq_write_size; 0: the memory limit
    int64_t total;
    int64_t chunk;
    size_t queued;  // parts waiting for upload before the close (no workers)
    UploadRequests want;
};

class StreamTest : public FileHandleWriteTest,
                   public ::testing::WithParamInterface<std::tuple<StreamCase, int>> {};

// A sequential run past one part (or one that outgrows memory) leaves the memory file: full parts
// are queued as part uploads, the tail stays staged, and the close completes an upload of
// exactly the bytes written.
TEST_P(StreamTest, CloseStoresTheStream) {
    const auto& [c, workers] = GetParam();
    cfg._seq_write_count = c.seq_write_count;
    cfg._seq_write_size = c.seq_write_size;
    open(std::nullopt, Type::Invalid, workers);
    ASSERT_EQ(write_run(0, c.total, c.chunk), 0);
    EXPECT_EQ(handle->op_type(), Type::Write);
    EXPECT_EQ(handle->file_size(), c.total);
    if (workers == 0) {
        EXPECT_EQ(mgr.pending_task_count(inode->ino()), c.queued);
        EXPECT_EQ(store.count(FakeTovClient::kUploadPart), 0);
    }

    close_stores_the_model(c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StreamTest,
    ::testing::Combine(
        ::testing::Values(
            // Sequential by size: the 8th write reaches 4 parts and switches at 3.5 parts.
            StreamCase{"TenAndAHalfParts", 1000, 0, 10 * kP + kP / 2, kP / 2, 10, {0, 11, 1, 1, 0}},
            StreamCase{"EndsOnAPartBoundary", 1000, 0, 6 * kP, kP, 6, {0, 6, 1, 1, 0}},
            // Not sequential enough, but too large for memory from 4 parts on.
            StreamCase{"OutgrowsMemory", 1000, 100 * kP, 5 * kP + kP / 4, kP / 4, 5,
                       {0, 6, 1, 1, 0}},
            // Sequential by count from the second write on: the file leaves memory with the
            // write that passes its first part, which is then sent whole.
            StreamCase{"JustPastOnePart", 2, 0, kP + kP / 2, kP / 2, 1, {0, 2, 1, 1, 0}}),
        ::testing::Values(0, 2)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_Workers" +
               std::to_string(std::get<1>(info.param));
    });

enum class Kind { kWrite, kTruncate };

struct Step {
    Kind kind;
    int64_t at;   // write offset, or the new size
    int64_t len;  // write length
    int64_t want;
};

Step W(int64_t offset, int64_t len) { return {Kind::kWrite, offset, len, len}; }
Step W(int64_t offset, int64_t len, int64_t want) { return {Kind::kWrite, offset, len, want}; }
Step T(int64_t size, int want = 0) { return {Kind::kTruncate, size, 0, want}; }

constexpr int64_t kTinyPart = 16;
constexpr int64_t kTinyLimit = kTinyPart * 10000;

struct StepCase {
    const char* name;
    int64_t part_size;
    int64_t max_mem;
    int64_t existing;  // bytes stored before the open
    std::vector<Step> steps;
};

class StepTest : public FileHandleWriteTest, public ::testing::WithParamInterface<StepCase> {};

// Writes and size changes, each with its expected result; refused ones change nothing, and the
// close stores what was accepted.
TEST_P(StepTest, ResultsAndStoredBytes) {
    const StepCase& c = GetParam();
    cfg._multipart_size = c.part_size;
    cfg._max_mem_file_size = c.max_mem;
    open(c.existing > 0 ? std::optional(test::make_content(c.existing, 98)) : std::nullopt);
    dirty_write_pool(6);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        const int64_t got = s.kind == Kind::kWrite ? write(s.at, s.len) : truncate_to(s.at);
        ASSERT_EQ(got, s.want) << "step " << i;
    }
    if (handle->op_type() == Type::MemFile) {
        EXPECT_EQ(read_back(), model);
    }
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
    EXPECT_EQ(store.uploads_in_progress(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepTest,
    ::testing::Values(
        // Classic path (no memory files).
        StepCase{"OverwriteBehindTheEnd", kP, 0, 0, {W(0, 100), W(50, 10, -EINVAL)}},
        StepCase{"GapPastTheEnd", kP, 0, 0, {W(0, 100), W(200, 10, -EINVAL)}},
        // A refused first write fixes no position: it is refused again, and 0 still works.
        StepCase{"FirstWriteNotAtZero",
                 kP,
                 0,
                 0,
                 {W(10, 10, -EINVAL), W(10, 10, -EINVAL), W(0, 10), W(10, 5)}},
        StepCase{"FirstWriteAtZeroIntoStoredObject", kP, 0, 100, {W(0, 10, -EINVAL)}},
        // The store's limit of 10000 parts.
        StepCase{"WriteEndingAtThePartLimit",
                 kTinyPart,
                 0,
                 0,
                 {W(0, kTinyLimit - 1), W(kTinyLimit - 1, 1)}},
        StepCase{"WriteOneByteBeyondThePartLimit",
                 kTinyPart,
                 0,
                 0,
                 {W(0, kTinyLimit - 1), W(kTinyLimit - 1, 2, -EFBIG), W(kTinyLimit, 1, -EFBIG),
                  W(kTinyLimit - 1, 1)}},
        // A memory file that cannot become a stream keeps its image.
        StepCase{"SwitchNotAtTheEndOfTheImage",
                 kP,
                 4 * kP,
                 0,
                 {W(0, 100), W(5 * kP, 10, -EINVAL), W(200, 10)}},
        StepCase{"OverwriteThatOutgrowsMemory", kP, 4 * kP, 0, {W(0, kP), W(0, 5 * kP, -EINVAL)}},
        // Size changes of memory files: cut bytes never come back.
        StepCase{"ShrinkAndGrow",
                 kP,
                 4 * kP,
                 0,
                 {W(0, 2 * kP + kP / 2), T(kP + 10), T(2 * kP), W(3 * kP, 5)}},
        StepCase{"ShrinkThenWritePastTheEnd", kP, 4 * kP, 0, {W(0, 300), T(100), W(200, 10)}},
        StepCase{"ShrinkStoredObject", kP, 4 * kP, 2 * kP + 5, {T(kP / 2)}},
        StepCase{"GrowStoredObject", kP, 4 * kP, 100, {T(kP + 1), W(50, 1)}},
        StepCase{"TruncateToZero", kP, 4 * kP, 100, {T(0)}},
        StepCase{"ResizeRefusedAboveTheMemoryLimit", kP, 4 * kP, 5 * kP, {T(100, -EOPNOTSUPP)}},
        StepCase{"ResizeRefusedWhileStreaming",
                 kP,
                 4 * kP,
                 0,
                 {W(0, 5 * kP), T(100, -EOPNOTSUPP), W(5 * kP, 10)}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RestartCase {
    const char* name;
    int64_t max_mem;
    int64_t old_size;
    bool old_parts_uploaded;  // by a worker before the truncation
    int64_t new_size;
    UploadRequests want;
};

class TruncateZeroTest : public FileHandleWriteTest,
                         public ::testing::WithParamInterface<RestartCase> {};

// An open with O_TRUNC during a stream: earlier parts are dropped, the upload is reused, and
// the close stores only what was written afterwards.
TEST_P(TruncateZeroTest, CloseStoresOnlyTheNewContent) {
    const RestartCase& c = GetParam();
    cfg._max_mem_file_size = c.max_mem;
    open();
    ASSERT_EQ(write_run(0, c.old_size, kP / 2), 0);
    ASSERT_EQ(handle->op_type(), Type::Write);
    ASSERT_FALSE(handle->upload_id().empty());
    if (c.old_parts_uploaded) run_queued();

    ASSERT_EQ(handle->truncate_zero(), 0);
    model.clear();
    EXPECT_EQ(handle->file_size(), 0);
    ASSERT_EQ(write_run(0, c.new_size, kP / 2), 0);
    close_stores_the_model(c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, TruncateZeroTest,
    ::testing::Values(
        // Classic path: 3 old parts, then the new ones go through the same upload.
        RestartCase{"TwoNewParts", 0, 3 * kP + kP / 2, true, kP + kP / 2, {0, 5, 1, 1, 0}},
        RestartCase{"QueuedOldPartsNeverSent", 0, 3 * kP + kP / 2, false, kP + kP / 2,
                    {0, 2, 1, 1, 0}},
        // Below one part the new content is one PUT and the old upload is aborted.
        RestartCase{"BelowOnePart", 0, 2 * kP + kP / 2, true, kP / 2, {1, 2, 0, 1, 1}},
        // With memory files the new content is a memory image uploaded at the close.
        RestartCase{"MemoryImageOfTwoParts", 4 * kP, 5 * kP + kP / 2, true, kP + kP / 2,
                    {0, 7, 1, 1, 0}},
        RestartCase{"MemoryImageBelowOnePart", 4 * kP, 5 * kP + kP / 2, true, kP / 2,
                    {1, 5, 0, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

class OwnPartsTest : public FileHandleWriteTest, public ::testing::WithParamInterface<int> {};

// With room for 4 part buffers and no worker free, the writer uploads its own queued parts to
// get buffers back instead of waiting.
TEST_P(OwnPartsTest, WriterShortOfBuffersUploadsItsOwnParts) {
    const int workers = GetParam();
    cfg._max_mem_file_size = 0;
    cfg._mem_limit = 8 * kP;  // each pool may hold half
    open(std::nullopt, Type::Invalid, workers);
    ASSERT_EQ(write_run(0, 10 * kP + kP / 2, kP / 2), 0);
    if (workers == 0) {
        EXPECT_GE(store.count(FakeTovClient::kUploadPart), 6);
    }
    EXPECT_LE(write_pool->acquired(), 4 * kP);

    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
    EXPECT_EQ(store.count(FakeTovClient::kUploadPart), 11);
}

INSTANTIATE_TEST_SUITE_P(Workers, OwnPartsTest, ::testing::Values(0, 2));

// A sequential run that has not passed one part yet stays a memory file, however many writes it
// took (here many more than seq_write_count): the header is patched, read back and the file cut,
// with or without a write-ahead window, and the close stores it with one PUT.
class SequentialRunBelowOnePartTest : public FileHandleWriteTest,
                                      public ::testing::WithParamInterface<int> {};

TEST_P(SequentialRunBelowOnePartTest, StaysAMemoryFile) {
    cfg._seq_write_count = 4;
    cfg._write_ahead_window = GetParam();
    open();
    ASSERT_EQ(write_run(0, kP, kP / 16), 0);
    EXPECT_EQ(handle->op_type(), Type::MemFile);
    ASSERT_EQ(write(0, 64), 64);
    EXPECT_EQ(read_back(), model);
    ASSERT_EQ(truncate_to(kP / 2), 0);
    EXPECT_EQ(handle->op_type(), Type::MemFile);
    close_stores_the_model({1, 0, 0, 0, 0});
}

INSTANTIATE_TEST_SUITE_P(Windows, SequentialRunBelowOnePartTest, ::testing::Values(0, 4));

// A memory-file write that gets no memory fails with ENOMEM and changes nothing: the file does
// not become a stream (which would refuse writes behind its end and reads), and once memory
// is back it is edited anywhere and stores only what was written after.
TEST_F(FileHandleWriteTest, WriteWithoutMemoryLeavesTheFileAsItWas) {
    cfg._mem_limit = 2 * kP;  // the write pool may hold one part
    open();
    BufferPtr holder = write_pool->acquire(12345, 0);
    ASSERT_TRUE(holder);
    EXPECT_EQ(write(0, 100), -ENOMEM);
    EXPECT_NE(handle->op_type(), Type::Write);
    EXPECT_EQ(handle->file_size(), 0);

    write_pool->release(holder, 12345);
    ASSERT_EQ(write(50, 10), 10);
    ASSERT_EQ(write(0, 20), 20);
    EXPECT_EQ(handle->op_type(), Type::MemFile);
    EXPECT_EQ(read_back(), model);
    close_stores_the_model({1, 0, 0, 0, 0});
}

// The image of a stored file is loaded whole or not at all, so reads never serve what a pool
// buffer held before: an object shorter than the file (replaced behind the mount's back) fails
// the edit, and a failure recorded while the load runs leaves no part of it unloaded.
TEST_F(FileHandleWriteTest, ImageIsLoadedWholeOrNotAtAll) {
    const std::string stored = test::make_content(3 * kP - 5, 41);
    auto from_the_store = [&](const std::string& got) {
        return got.rfind("error", 0) == 0 || stored.compare(0, got.size(), got) == 0;
    };
    {
        SCOPED_TRACE("shorter object");
        open(stored);
        dirty_write_pool(6);
        store.add(kKey, stored.substr(0, 2 * kP));
        EXPECT_EQ(handle->write("xy", 2, 10), -EIO);
        const std::string got = read_back();
        EXPECT_TRUE(from_the_store(got)) << got.size() << " bytes";
        EXPECT_EQ(handle->close(false), 0);
    }
    {
        SCOPED_TRACE("failure recorded meanwhile");
        open(stored);
        dirty_write_pool(6);
        faulty.add_latency(test::FaultyTovClient::kGet, std::chrono::milliseconds(150));
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            handle->set_errno(-EIO);
        });
        EXPECT_EQ(handle->write("xy", 2, 10), -EIO);
        other.join();
        EXPECT_EQ(read_back(), stored);
        EXPECT_EQ(handle->close(false), -EIO);
        EXPECT_EQ(store.data(kKey), stored);
    }
}

// Two editors write interleaved slots of a memory file while a third thread reads it and a
// fourth uploads it with flushes; the close stores every slot.
TEST_F(FileHandleWriteTest, ConcurrentEditorsOfAMemoryFile) {
    constexpr int64_t kSlot = 1000;
    constexpr int kSlots = 200;  // about 3 parts
    open(std::nullopt, Type::Invalid, 2);
    std::vector<std::string> slots;
    for (int i = 0; i < kSlots; ++i) slots.push_back(test::make_content(kSlot, 1000 + i));

    // The last slot first: the file has its whole size (zeros) before the threads start.
    ASSERT_EQ(handle->write(slots.back().data(), kSlot, (kSlots - 1) * kSlot), kSlot);

    std::vector<std::thread> editors;
    for (int t = 0; t < 2; ++t) {
        editors.emplace_back([&, t] {
            // Backwards, so that no run looks sequential.
            for (int i = kSlots - 2 - t; i >= 0; i -= 2) {
                EXPECT_EQ(handle->write(slots[i].data(), kSlot, i * kSlot), kSlot) << i;
            }
        });
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            ReadBufferCtx ctx;
            const int64_t n = handle->read(ctx, kSlot, kSlot * (kSlots / 2), 0);
            ASSERT_EQ(n, kSlot);
            // A slot is read whole: before its write or after it, never torn.
            const std::string got(ctx.piece(0).mem, static_cast<size_t>(n));
            if (got != std::string(kSlot, '\0')) {
                EXPECT_EQ(got, slots[kSlots / 2]);
            }
            work_pool.release_buffer(ctx.ext_buffer());
        }
    });
    std::thread flusher([&] {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(handle->flush(true), 0);
    });
    for (auto& t : editors) t.join();
    flusher.join();
    done = true;
    reader.join();

    std::string want;
    for (const auto& s : slots) want += s;
    EXPECT_EQ(handle->op_type(), Type::MemFile);
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), want);
    EXPECT_EQ(store.uploads_in_progress(), 0u);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
