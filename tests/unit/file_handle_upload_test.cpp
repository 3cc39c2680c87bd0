// TovfsFileHandle uploads: failed part uploads, flushes of the last open (memory images kept and
// uploaded again, streams completed and sealed), and files renamed while open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "common/util.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "support/file_handle_fixture.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::FakeTovClient;
using test::FaultyTovClient;
using test::UploadRequests;
using Type = TovfsFileOpType;

constexpr int64_t kP = test::FileHandleFixture::kP;
const std::string& kKey = test::FileHandleFixture::kKey;

class FileHandleUploadTest : public test::FileHandleFixture {};

// Memory files up to 4 parts, or none (the classic stream from the first write).
struct PathCase {
    const char* name;
    int64_t max_mem;
    int64_t size;  // written sequentially in half parts
    Type want_type;
};

std::string path_name(const ::testing::TestParamInfo<std::tuple<PathCase, int>>& info) {
    return std::string(std::get<0>(info.param).name) + "_Workers" +
           std::to_string(std::get<1>(info.param));
}

class FailedPartTest : public FileHandleUploadTest,
                       public ::testing::WithParamInterface<std::tuple<PathCase, int>> {};

// Every part upload fails: the close reports the error, aborts the upload and stores nothing.
TEST_P(FailedPartTest, CloseAbortsAndReportsTheError) {
    const auto& [c, workers] = GetParam();
    cfg._max_mem_file_size = c.max_mem;
    faulty.fail_randomly(FaultyTovClient::kUploadPart, -EIO, 1.0);
    open(std::nullopt, Type::Invalid, workers);
    // A worker's failure reaches the writer at its next write.
    const int64_t rc = write_run(0, c.size, kP / 2);
    EXPECT_TRUE(rc == 0 || (workers > 0 && rc == -EIO)) << rc;
    EXPECT_EQ(handle->op_type(), c.want_type);

    EXPECT_EQ(handle->close(false), -EIO);
    EXPECT_FALSE(store.exists(kKey));
    EXPECT_EQ(store.uploads_in_progress(), 0u);
    EXPECT_EQ(store.count(FakeTovClient::kAbortMultipart), 1);
    EXPECT_EQ(store.count(FakeTovClient::kCompleteMultipart), 0);
    EXPECT_EQ(write_pool->records_snapshot().count(inode->ino()), 0u);
}

// Both upload paths, without workers and with two.
const auto kPaths = ::testing::Combine(
    ::testing::Values(PathCase{"Stream", 0, 2 * kP + kP / 2, Type::Write},
                      PathCase{"MemoryImage", 4 * kP, 2 * kP + kP / 2, Type::MemFile}),
    ::testing::Values(0, 2));

INSTANTIATE_TEST_SUITE_P(Paths, FailedPartTest, kPaths, path_name);

class PathTest : public FileHandleUploadTest,
                 public ::testing::WithParamInterface<std::tuple<PathCase, int>> {};

// A file stored by a multipart upload keeps the mode and owner it was created with: the store
// takes an object's user metadata with the completion.
TEST_P(PathTest, MultipartUploadStoresTheModeAndOwner) {
    const auto& [c, workers] = GetParam();
    cfg._max_mem_file_size = c.max_mem;
    open(std::nullopt, Type::Invalid, workers);
    ASSERT_EQ(write_run(0, c.size, kP / 2), 0);
    EXPECT_EQ(handle->op_type(), c.want_type);
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.count(FakeTovClient::kCompleteMultipart), 1);
    EXPECT_EQ(store.data(kKey), model);
    ObjectMetaData meta;
    bool is_dir = false;
    bool is_prefix = false;
    ASSERT_TRUE(store.head_object(kKey, &meta, is_dir, is_prefix).ok());
    EXPECT_EQ(meta.user_meta().count("tovfs-mode"), 1u);
    if (meta.user_meta().count("tovfs-mode")) {
        EXPECT_EQ(meta.user_meta().at("tovfs-mode"), std::to_string(S_IFREG | 0644));
        EXPECT_EQ(meta.user_meta().at("tovfs-uid"), "0");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PathTest, kPaths, path_name);

struct FlushCase {
    const char* name;
    int64_t size;
    UploadRequests per_flush;
};

class FlushMemoryTest : public FileHandleUploadTest,
                        public ::testing::WithParamInterface<FlushCase> {};

// A flush of the last open uploads the memory image and keeps it: later edits are uploaded by
// the next flush, and a flush or close without new writes sends nothing.
TEST_P(FlushMemoryTest, UploadsAndKeepsTheImage) {
    const FlushCase& c = GetParam();
    open();
    ASSERT_EQ(write(0, c.size), c.size);
    ASSERT_EQ(write(10, 5), 5);
    EXPECT_EQ(handle->flush(true), 0);
    EXPECT_EQ(store.data(kKey), model);
    EXPECT_EQ(requests(), c.per_flush);
    EXPECT_EQ(handle->op_type(), Type::MemFile);
    EXPECT_EQ(read_back(), model);

    EXPECT_EQ(handle->flush(true), 0);
    EXPECT_EQ(requests(), c.per_flush);

    ASSERT_EQ(write(c.size - 3, 10), 10);
    EXPECT_EQ(handle->flush(true), 0);
    EXPECT_EQ(store.data(kKey), model);
    UploadRequests twice = c.per_flush;
    for (int* n : {&twice.puts, &twice.parts, &twice.completes, &twice.inits, &twice.aborts}) {
        *n *= 2;
    }
    EXPECT_EQ(requests(), twice);

    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(requests(), twice);
    EXPECT_EQ(store.data(kKey), model);
    EXPECT_EQ(store.uploads_in_progress(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, FlushMemoryTest,
                         ::testing::Values(FlushCase{"OnePut", 300, {1, 0, 0, 0, 0}},
                                           FlushCase{"ThreeParts", 2 * kP + 7, {0, 3, 1, 1, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A descriptor closed before any write (a shell's copy after a redirection) stores nothing; the
// release still stores the file its open created.
TEST_F(FileHandleUploadTest, FlushWithoutWritesLeavesTheUploadToTheRelease) {
    open();
    handle->set_is_dirty(true);  // created by this open
    EXPECT_EQ(handle->flush(true), 0);
    EXPECT_EQ(requests(), UploadRequests{});
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), "");
    EXPECT_EQ(requests(), (UploadRequests{1, 0, 0, 0, 0}));
}

class FailedFlushTest : public FileHandleUploadTest,
                        public ::testing::WithParamInterface<int64_t> {};

// A failed upload at the flush of the last open is final: close(2) reported it, so the release
// stores nothing afterwards, even once the store answers again.
TEST_P(FailedFlushTest, IsNotRetriedAtRelease) {
    cfg._max_mem_file_size = GetParam();
    open();
    ASSERT_EQ(write(0, 300), 300);
    faulty.fail_next(FaultyTovClient::kPut, -EIO);
    EXPECT_EQ(handle->flush(true), -EIO);
    EXPECT_EQ(handle->close(false), -EIO);
    EXPECT_FALSE(store.exists(kKey));
    EXPECT_EQ(requests(), UploadRequests{});  // the failed PUT never reached the store
    EXPECT_EQ(store.uploads_in_progress(), 0u);
}

INSTANTIATE_TEST_SUITE_P(MemoryImageAndStream, FailedFlushTest,
                         ::testing::Values(int64_t{4} * kP, int64_t{0}));

class FlushStreamTest : public FileHandleUploadTest, public ::testing::WithParamInterface<int> {};

// A flush completes a stream; the object cannot be continued, so later writes fail and the
// release sends nothing more.
TEST_P(FlushStreamTest, CompletesAndSealsTheStream) {
    cfg._max_mem_file_size = 0;
    open(std::nullopt, Type::Invalid, GetParam());
    ASSERT_EQ(write_run(0, 2 * kP + kP / 2, kP / 2), 0);
    EXPECT_EQ(handle->flush(true), 0);
    EXPECT_EQ(store.data(kKey), model);
    const UploadRequests after_flush{0, 3, 1, 1, 0};
    EXPECT_EQ(requests(), after_flush);
    EXPECT_EQ(store.uploads_in_progress(), 0u);

    EXPECT_EQ(write(2 * kP + kP / 2, 10), -EIO);
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(requests(), after_flush);
    EXPECT_EQ(store.data(kKey), model);
}

INSTANTIATE_TEST_SUITE_P(Workers, FlushStreamTest, ::testing::Values(0, 2));

struct RenameCase {
    const char* name;
    int64_t max_mem;
    int64_t before;  // bytes written before the rename
    int64_t after;   // and after it
    int want_renames;
};

class RenameWhileOpenTest : public FileHandleUploadTest,
                            public ::testing::WithParamInterface<std::tuple<RenameCase, int>> {};

// The file is renamed while open: the close leaves the object at the new key and nothing at the
// old one, moving a completed upload that began under the old key.
TEST_P(RenameWhileOpenTest, ObjectEndsAtTheNewKey) {
    const auto& [c, workers] = GetParam();
    const std::string new_key = "dir/renamed";
    cfg._max_mem_file_size = c.max_mem;
    open(std::nullopt, Type::Invalid, workers);
    ASSERT_EQ(write_run(0, c.before, kP / 2), 0);
    inode->set_key(new_key);
    ASSERT_EQ(write_run(c.before, c.before + c.after, kP / 2), 0);

    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(new_key), model);
    EXPECT_FALSE(store.exists(kKey));
    EXPECT_EQ(store.count(FakeTovClient::kRename), c.want_renames);
    EXPECT_EQ(store.uploads_in_progress(), 0u);
    EXPECT_EQ(handle->get_errno(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Renames, RenameWhileOpenTest,
    ::testing::Combine(
        ::testing::Values(
            // The upload began under the old key: the completed object is moved.
            RenameCase{"StreamStartedBeforeTheRename", 0, kP + kP / 2, kP, 1},
            // The upload starts with the first full part, under the new key.
            RenameCase{"StreamStartedAfterTheRename", 0, kP / 2, 2 * kP, 0},
            RenameCase{"MemoryFile", 4 * kP, 300, 100, 0},
            RenameCase{"MemoryImageOfTwoParts", 4 * kP, kP, kP / 2, 0}),
        ::testing::Values(0, 2)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_Workers" +
               std::to_string(std::get<1>(info.param));
    });

struct OldKeyCase {
    const char* name;
    int64_t max_mem;
    int64_t size;
    bool renamed_during_put;  // else before the close, while the upload streams
};

class RenamedUploadTest : public FileHandleUploadTest,
                          public ::testing::WithParamInterface<OldKeyCase> {};

// The object of a file renamed while it was being stored lands at the old key and is moved on
// from there. A new file stored at the old key in between waits for that move: it is neither
// carried off to the new key in place of the renamed file nor lost.
TEST_P(RenamedUploadTest, NewFileAtTheOldKeyWaitsForTheMove) {
    const OldKeyCase& c = GetParam();
    const std::string new_key = "dir/renamed";
    cfg._max_mem_file_size = c.max_mem;
    open();
    ASSERT_EQ(write_run(0, c.size, kP / 2), 0);
    // The close stops with the object at the old key, before it moves.
    faulty.hold(FaultyTovClient::kRename, kKey);
    if (c.renamed_during_put) {
        faulty.hold(FaultyTovClient::kPut, kKey);
    } else {
        inode->set_key(new_key);
    }
    std::atomic<int> closed{1};
    std::atomic<int> other_closed{1};
    std::thread closer([&] { closed = handle->close(false); });
    std::thread other_closer;
    ScopeGuard join([&] {
        faulty.release_all();
        for (std::thread* t : {&closer, &other_closer}) {
            if (t->joinable()) t->join();
        }
    });
    if (c.renamed_during_put) {
        ASSERT_TRUE(faulty.wait_held(FaultyTovClient::kPut, kKey, std::chrono::seconds(10)));
        inode->set_key(new_key);
        faulty.release(FaultyTovClient::kPut, kKey);
    }
    ASSERT_TRUE(faulty.wait_held(FaultyTovClient::kRename, kKey, std::chrono::seconds(10)));

    cache.remove_path(kKey, inode.get());
    int err = 0;
    TovfsInodePtr created = cache.ref_create(kKey, S_IFREG | 0644, 0, 0, err);
    ASSERT_TRUE(created);
    FileHandleEnv env{&ops, &cache, &mgr, &read_pool, write_pool.get(), &work_pool};
    auto other = std::make_shared<TovfsFileHandle>(created->ino(), Type::Invalid, 0, env);
    ASSERT_EQ(other->write("new file", 8, 0), 8);
    other_closer = std::thread([&, other] { other_closed = other->close(false); });
    for (int i = 0; i < 10000 && other_closed == 1 && ops.gate().waiting(kKey) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    faulty.release(FaultyTovClient::kRename, kKey);
    closer.join();
    other_closer.join();

    EXPECT_EQ(closed, 0);
    EXPECT_EQ(other_closed, 0);
    const std::optional<std::string> moved = store.data(new_key);
    EXPECT_TRUE(moved == model) << "the new key holds "
                                << (moved ? "\"" + moved->substr(0, 16) + "\"..." : "nothing");
    EXPECT_EQ(store.data(kKey), "new file");
}

INSTANTIATE_TEST_SUITE_P(Uploads, RenamedUploadTest,
                         ::testing::Values(OldKeyCase{"StreamCompletion", 0, kP + kP / 2, false},
                                           OldKeyCase{"MemoryFilePut", 4 * kP, 300, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarvo::tov::tovfs2
namespace zarvo::tov::tovfs2 {
namespace {

// A file uploaded by a flush of its last open and then written on past one part: the later
// writes stream, and the close stores the whole file, on the writer's thread or by workers.
class FlushedFileTest : public FileHandleUploadTest, public ::testing::WithParamInterface<int> {};

TEST_P(FlushedFileTest, StreamsOnAndTheCloseStoresItWhole) {
    const int workers = GetParam();
    open(std::nullopt, Type::Invalid, workers);
    ASSERT_EQ(write_run(0, kP + 100, kP / 2), 0);
    EXPECT_EQ(handle->flush(true), 0);
    EXPECT_EQ(store.data(kKey), model);
    EXPECT_EQ(write_run(kP + 100, 6 * kP, kP / 2), 0);
    if (workers == 0) {
        EXPECT_EQ(handle->flush(true), 0);
        EXPECT_EQ(store.data(kKey), model);
    }
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
}

INSTANTIATE_TEST_SUITE_P(Workers, FlushedFileTest, ::testing::Values(0, 2));

}  // namespace
}  // namespace zarvo::tov::tovfs2
