// The append writer behind TovfsFileHandle::append_write: unbuffered and buffered appends, the
// expiry timer, the retry after another client appended, the restart at 0 after a delete, the
// key switch after a rename, and the refusal of writes that are not at the end.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "config/cfg.h"
#include "data/data_cache.h"
#include "support/file_handle_fixture.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::FakeTovClient;

const std::string& kKey = test::FileHandleFixture::kKey;
constexpr int64_t kMiB = 1 << 20;

class AppendWriteTest : public test::FileHandleFixture {
  protected:
    ~AppendWriteTest() override { handle.reset(); }

    // An appendable object holding `existing`, opened for appending with one worker.
    void open_append(const std::string& existing, int64_t buffer_size) {
        cfg._append_buffer_size = buffer_size;
        if (buffer_size > 0) append_pool = std::make_unique<MemPool>("append", buffer_size);
        write_pool = std::make_unique<MemPool>("write", cfg._multipart_size);
        FakeTovClient::Object obj;
        obj.data = existing;
        obj.object_type = "Appendable";
        store.add(kKey, obj);
        int err = 0;
        inode = cache.ref(kKey, &err, false);
        ASSERT_TRUE(inode) << err;
        cfg._multi_thread = 1;
        mgr.start();
        FileHandleEnv env{&ops,       &cache,           &mgr, &read_pool, write_pool.get(),
                          &work_pool, append_pool.get()};
        handle = std::make_shared<TovfsFileHandle>(inode->ino(), TovfsFileOpType::Read,
                                                   static_cast<int64_t>(existing.size()), env);
        model = existing;
        store.reset_counts();
    }

    // An O_APPEND write of `data`; the model follows on success.
    int64_t append(const std::string& data) {
        const int64_t n = handle->append_write(data.data(), data.size(), 0, true);
        if (n == static_cast<int64_t>(data.size())) model += data;
        return n;
    }

    std::unique_ptr<MemPool> append_pool;
};

TEST_F(AppendWriteTest, UnbufferedWritesAreOneRequestEach) {
    open_append("head\n", 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(append("line " + std::to_string(i) + "\n"), 7);
        EXPECT_EQ(store.data(kKey), model);  // appended before the write returned
        EXPECT_EQ(handle->file_size(), static_cast<int64_t>(model.size()));
    }
    EXPECT_EQ(store.count(FakeTovClient::kAppend), 5);
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
    EXPECT_EQ(store.count(FakeTovClient::kPut), 0);
}

TEST_F(AppendWriteTest, BufferedWritesBecomeFewRequests) {
    open_append("", kMiB);
    // 3000 writes of 1000 bytes: the buffer fills twice, the rest goes at flush.
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(append(test::make_content(1000, i)), 1000);
    EXPECT_EQ(handle->file_size(), 3000000);
    EXPECT_EQ(handle->flush(), 0);
    EXPECT_EQ(store.data(kKey), model);
    EXPECT_EQ(store.count(FakeTovClient::kAppend), 3);
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(append_pool->held(inode->ino()), 0);
}

TEST_F(AppendWriteTest, TimerSendsAnOldBuffer) {
    open_append("x", kMiB);
    ASSERT_EQ(append("young"), 5);
    handle->ops_append()->try_expire_buffer(60000);
    EXPECT_EQ(store.count(FakeTovClient::kAppend), 0);
    handle->ops_append()->try_expire_buffer(0);
    EXPECT_EQ(handle->ops_append()->flush(), 0);  // only waits: the timer sent the buffer
    EXPECT_EQ(store.data(kKey), model);
    EXPECT_EQ(store.count(FakeTovClient::kAppend), 1);
}

// Another client appended meanwhile: the HEAD tells where the object ends, and both clients'
// bytes stay, in the order the store took them.
TEST_F(AppendWriteTest, OffsetMismatchAppendsAtTheStoresEnd) {
    open_append("a", 0);
    ASSERT_EQ(append("b"), 1);
    int64_t next = 0;
    ASSERT_EQ(store.append_object(kKey, "OTHER", 5, 2, &next, nullptr), 0);
    ASSERT_EQ(append("c"), 1);
    EXPECT_EQ(store.data(kKey), "abOTHERc");
    EXPECT_EQ(store.count(FakeTovClient::kHead), 1);
    EXPECT_EQ(handle->file_size(), 8);
}

// Deleted behind our back: the append starts the object anew at 0 and the size follows.
TEST_F(AppendWriteTest, DeletedObjectRestartsAtZero) {
    open_append("old bytes", 0);
    ASSERT_EQ(store.delete_object(kKey), 0);
    ASSERT_EQ(append("new"), 3);
    EXPECT_EQ(store.data(kKey), "new");
    EXPECT_EQ(handle->file_size(), 3);
}

// Renamed while open: the append follows the inode's new key.
TEST_F(AppendWriteTest, RenamedFileContinuesUnderTheNewKey) {
    open_append("log\n", 0);
    ASSERT_EQ(append("one\n"), 4);
    ASSERT_EQ(store.rename_object(kKey, "dir/moved"), 0);
    inode->set_key("dir/moved");
    ASSERT_EQ(append("two\n"), 4);
    EXPECT_EQ(store.data("dir/moved"), "log\none\ntwo\n");
    EXPECT_FALSE(store.exists(kKey));
}

// An append applied by the store whose answer was lost is refused when sent again: it is
// stored once, from the object's first bytes on too, and counted once in the file's size.
TEST_F(AppendWriteTest, AppendWhoseAnswerWasLostCountsOnce) {
    for (const std::string existing : {"ab", ""}) {
        SCOPED_TRACE("existing \"" + existing + "\"");
        open_append(existing, kMiB);
        ASSERT_EQ(append("xyz"), 3);
        // The store applied it; the writer hears only that the offset no longer fits.
        int64_t next = 0;
        ASSERT_EQ(store.append_object(kKey, "xyz", 3, static_cast<int64_t>(existing.size()),
                                      &next, nullptr),
                  0);
        faulty.fail_next(test::FaultyTovClient::kAppend, -EAGAIN);
        EXPECT_EQ(handle->append_flush(), 0);
        EXPECT_EQ(store.data(kKey), model);
        EXPECT_EQ(handle->file_size(), static_cast<int64_t>(model.size()));
        handle.reset();
        mgr.stop();
    }
}

// The same when the read that checks the object's tail fails: the read is repeated, and when
// it still cannot tell, the write fails with EIO without appending the bytes again, and so do
// the later writes.
TEST_F(AppendWriteTest, AppendWhoseCheckCannotBeMadeIsNotRepeated) {
    struct Case {
        int failed_reads;
        int64_t want;
    } cases[] = {{1, 3}, {100, -EIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failed_reads);
        open_append("ab", 0);
        int64_t next = 0;
        // The store applied it; the writer hears only that the offset no longer fits.
        ASSERT_EQ(store.append_object(kKey, "xyz", 3, 2, &next, nullptr), 0);
        store.reset_counts();
        faulty.fail_next(test::FaultyTovClient::kAppend, -EAGAIN);
        faulty.fail_next(test::FaultyTovClient::kGet, -EIO, c.failed_reads);
        EXPECT_EQ(handle->append_write("xyz", 3, 0, true), c.want);
        EXPECT_EQ(store.data(kKey), "abxyz");
        EXPECT_EQ(store.count(FakeTovClient::kAppend), 0);
        if (c.want < 0) {
            EXPECT_EQ(append("more"), -EIO);
        }
        EXPECT_EQ(store.data(kKey), "abxyz");
        faulty.fail_next(test::FaultyTovClient::kGet, 0, 0);
        handle.reset();
        mgr.stop();
    }
}

// The store refuses every attempt: five tries, then EIO for this and every later write.
TEST_F(AppendWriteTest, RetryBudgetEndsInEio) {
    open_append("", 0);
    faulty.fail_next(test::FaultyTovClient::kAppend, -EAGAIN, 100);
    EXPECT_EQ(append("x"), -EIO);
    EXPECT_EQ(append("y"), -EIO);
    EXPECT_EQ(store.count(FakeTovClient::kHead), 4);
}

struct OffsetCase {
    const char* name;
    int64_t offset;
    bool o_append;
    int64_t want;
};

class AppendOffsetTest : public AppendWriteTest,
                         public ::testing::WithParamInterface<OffsetCase> {};

// A write that is not at the end cannot be an append: refused, the object unchanged. A write
// at the end, or any O_APPEND write, is appended.
TEST_P(AppendOffsetTest, OnlyWritesAtTheEndAreAppended) {
    const OffsetCase& c = GetParam();
    open_append("0123456789", kMiB);
    ASSERT_EQ(append("ab"), 2);  // buffered: the end is 12 although the store holds 10
    const std::string data = "XY";
    EXPECT_EQ(handle->append_write(data.data(), data.size(), c.offset, c.o_append), c.want);
    if (c.want > 0) model += data;
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
}

INSTANTIATE_TEST_SUITE_P(Offsets, AppendOffsetTest,
                         ::testing::Values(OffsetCase{"AtTheEnd", 12, false, 2},
                                           OffsetCase{"IntoTheMiddle", 3, false, -ESPIPE},
                                           OffsetCase{"AtTheStoredEndOnly", 10, false, -ESPIPE},
                                           OffsetCase{"PastTheEnd", 20, false, -ESPIPE},
                                           OffsetCase{"OAppendAnywhere", 3, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarvo::tov::tovfs2
