// Inode locks and store requests: a rename whose store requests hang must not hold up lookups and
// reference counting of the same inode or of any other key.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "config/cfg.h"
#include "meta/inode_cache.h"
#include "support/fake_tov_client.h"
#include "support/faulty_tov_client.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::FakeStoreScope;
using test::FaultyTovClient;
using namespace std::chrono_literals;

// Generous: the lookups take microseconds unless they wait for the held request.
constexpr auto kPrompt = 5s;

class InodeLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cfg._meta_expires = 60;  // cached attributes stay fresh: lookups need no HEAD
        scope.client.add("d/file", "data");
        scope.client.add("d/other", "x");
        scope.client.add("d/uncached", "y");
        g_tov_ops = &ops;
        int err = 0;
        file = g_inode_cache.ref("d/file", &err, true);
        other = g_inode_cache.ref("d/other", &err, true);
        ASSERT_TRUE(file && other) << err;
    }

    void TearDown() override {
        // A failed check may leave the rename blocked in the store.
        faulty.release_all();
        if (rename.valid()) rename.wait();
        g_inode_cache.unref(file);
        g_inode_cache.unref(other);
    }

    // Lookups and reference changes that a FUSE worker makes meanwhile; returns the failures.
    std::string lookups() {
        std::string failures;
        auto [same, rc] = g_inode_cache.ref_cache("d/file");
        if (same != file || rc != 0) failures += "ref_cache(d/file) ";
        g_inode_cache.unref(same);
        int err = 0;
        auto again = g_inode_cache.ref("d/file", &err, true);
        if (again != file) failures += "ref(d/file) ";
        g_inode_cache.unref(again);
        auto cached = g_inode_cache.ref("d/other", &err, true);
        if (cached != other) failures += "ref(d/other) ";
        g_inode_cache.unref(cached);
        auto fetched = g_inode_cache.ref("d/uncached", &err, true);
        if (!fetched) failures += "ref(d/uncached) ";
        g_inode_cache.unref(fetched);
        file->inc_ref_count();
        g_inode_cache.unref(file->ino(), 1);
        if (file->ref_count() != 1) failures += "ref_count ";
        return failures;
    }

    // Runs lookups() on another thread while the rename waits in `op` on `key`.
    void expect_lookups_while_held(FaultyTovClient::Op op, const std::string& key) {
        ASSERT_TRUE(faulty.wait_held(op, key, kPrompt));
        auto done = std::async(std::launch::async, [this] { return lookups(); });
        bool prompt = done.wait_for(kPrompt) == std::future_status::ready;
        EXPECT_EQ(faulty.held(op, key), 1) << "the rename went on before the lookups were checked";
        faulty.release(op, key);
        if (!prompt) faulty.release_all();  // so that the lookups can finish
        ASSERT_TRUE(prompt) << "lookups waited for the rename's held request";
        EXPECT_EQ(done.get(), "");
    }

    FakeStoreScope scope;
    FaultyTovClient faulty{scope.client};
    TovOps ops{&faulty};
    TovfsInodePtr file;
    TovfsInodePtr other;
    std::future<int> rename;
};

TEST_F(InodeLockTest, LookupsGoOnWhileARenameWaitsForTheStore) {
    // The rename first checks the target with a HEAD, then sends the rename request.
    faulty.hold(FaultyTovClient::kHead, "d/moved");
    faulty.hold(FaultyTovClient::kRename, "d/file");
    rename = std::async(std::launch::async, [this] { return file->do_rename("d/moved"); });

    ASSERT_NO_FATAL_FAILURE(expect_lookups_while_held(FaultyTovClient::kHead, "d/moved"));
    ASSERT_NO_FATAL_FAILURE(expect_lookups_while_held(FaultyTovClient::kRename, "d/file"));

    ASSERT_EQ(rename.wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(rename.get(), 0);
    EXPECT_TRUE(scope.client.exists("d/moved"));
    EXPECT_FALSE(scope.client.exists("d/file"));
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
