// Writes that cannot go on at once wait in DeferredWrites without their caller's thread: they
// are answered once memory comes back, or with ENOMEM when nothing moves, in the order that
// lets the files further along finish first, each file's writes in the order they came.
#include "data/deferred_writes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg.h"
#include "data/data_cache.h"
#include "support/file_handle_fixture.h"

namespace zarvo::tov::tovfs2 {
namespace {

using Type = TovfsFileOpType;
constexpr int64_t kP = test::FileHandleFixture::kP;
const std::string& kKey = test::FileHandleFixture::kKey;
constexpr uint64_t kHolderIno = 999999;

class DeferredWritesTest : public test::FileHandleFixture {
  protected:
    explicit DeferredWritesTest(DeferredWrites::Limits limits = {std::chrono::seconds(30),
                                                                  std::chrono::seconds(60),
                                                                  std::chrono::milliseconds(50)})
        : writes(limits) {
        gate = &writes;
    }

    // Takes write-pool memory until none is left.
    void take_all_memory() {
        while (BufferPtr b = write_pool->acquire_sized(kHolderIno, kP / 4, 0)) {
            held.push_back(std::move(b));
        }
    }
    void give_back_memory() {
        for (BufferPtr& b : held) write_pool->release(b, kHolderIno);
        held.clear();
    }

    // Submits `data` at `offset` to `fh`; the answer lands in `answers` under `name`.
    void submit(const std::shared_ptr<TovfsFileHandle>& fh, const std::string& name,
                std::string data, off_t offset, DeferredWrites::Interrupted interrupted = {}) {
        auto* target = fh.get();
        writes.submit(
            fh, data.data(), data.size(), offset,
            [target](const char* b, size_t n, off_t o, WriteWait& w) {
                return target->write(b, n, o, &w);
            },
            [this, name](int64_t result) { answers.emplace_back(name, result); },
            std::move(interrupted));
    }

    // A second file beside kKey, with the same pools and gate.
    std::shared_ptr<TovfsFileHandle> open_other(const std::string& key) {
        int err = 0;
        TovfsInodePtr other = cache.ref_create(key, S_IFREG | 0644, 0, 0, err);
        EXPECT_TRUE(other) << err;
        others.push_back(other);
        FileHandleEnv env{&ops,       &cache,  &mgr,   &read_pool, write_pool.get(),
                          &work_pool, nullptr, &writes};
        return std::make_shared<TovfsFileHandle>(other->ino(), Type::Invalid, 0, env);
    }

    DeferredWrites writes;
    std::vector<BufferPtr> held;
    std::vector<TovfsInodePtr> others;
    std::vector<std::pair<std::string, int64_t>> answers;
};

// No memory: the write is kept, its caller's thread goes free at once and the file is left as
// it was; once memory is back the next round writes it and answers with its size.
TEST_F(DeferredWritesTest, WriteShortOfMemoryIsAnsweredWhenMemoryComesBack) {
    cfg._mem_limit = 2 * kP;  // the write pool may hold one part
    open();
    take_all_memory();
    const std::string data = test::make_content(100, 3);
    submit(handle, "w", data, 0);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(writes.waiting(), 1u);
    EXPECT_EQ(handle->file_size(), 0);
    EXPECT_NE(handle->op_type(), Type::Write);
    writes.run_once();
    EXPECT_TRUE(answers.empty());

    give_back_memory();
    writes.run_once();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].second, 100);
    EXPECT_EQ(writes.waiting(), 0u);
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), data);
}

// Each file's writes go in the order they came, the later ones queued behind the first without
// being tried; between files the one further along goes first, and a newcomer yields to it.
TEST_F(DeferredWritesTest, FilesFurtherAlongFirstEachFileInOrder) {
    cfg._mem_limit = 4 * kP;
    open();
    ASSERT_EQ(write(0, 1000), 1000);
    std::shared_ptr<TovfsFileHandle> fresh = open_other("dir/fresh");
    take_all_memory();
    submit(fresh, "fresh", "zz", 0);
    submit(handle, "first", "aaaa", 5000);
    submit(handle, "second", "bb", 5001);
    EXPECT_EQ(writes.waiting(), 3u);
    EXPECT_TRUE(writes.must_yield(fresh->ino(), fresh->file_size(), UINT64_MAX));
    EXPECT_FALSE(writes.must_yield(handle->ino(), handle->file_size(), UINT64_MAX));

    give_back_memory();
    writes.run_once();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], std::make_pair(std::string("first"), int64_t{4}));
    EXPECT_EQ(answers[1], std::make_pair(std::string("second"), int64_t{2}));
    EXPECT_EQ(answers[2], std::make_pair(std::string("fresh"), int64_t{2}));
    model.resize(5004, '\0');
    model.replace(5000, 4, "abba");
    EXPECT_EQ(read_back(), model);
    EXPECT_EQ(fresh->close(false), 0);
    EXPECT_EQ(store.data("dir/fresh"), "zz");
}

class DeferredWritesLimitTest : public DeferredWritesTest {
  protected:
    DeferredWritesLimitTest()
        : DeferredWritesTest({std::chrono::milliseconds(100), std::chrono::seconds(60),
                              std::chrono::milliseconds(10)}) {}
};

// With nothing under way that could give memory back, a waiting write ends with ENOMEM after
// the bound and the file is as it was; an interrupted one ends with EINTR; both go through the
// waiter thread.
TEST_F(DeferredWritesLimitTest, WaitsEndWithEnomemOrEintr) {
    cfg._mem_limit = 2 * kP;
    open();
    take_all_memory();
    writes.start();
    const auto start = std::chrono::steady_clock::now();
    submit(handle, "starved", "abc", 0);
    std::shared_ptr<TovfsFileHandle> other = open_other("dir/interrupted");
    submit(other, "interrupted", "xyz", 0, [] { return true; });
    for (int i = 0; i < 500 && writes.waiting() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    writes.stop();
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& [name, result] : answers) {
        EXPECT_EQ(result, name == "starved" ? -ENOMEM : -EINTR) << name;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(handle->file_size(), 0);
    EXPECT_NE(handle->op_type(), Type::Write);

    give_back_memory();
    ASSERT_EQ(write(10, 5), 5);
    EXPECT_EQ(handle->close(false), 0);
    EXPECT_EQ(store.data(kKey), model);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
