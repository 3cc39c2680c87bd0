// TovfsFileHandle with a disk cache, against the in-memory store: blocks read once are read by
// the next handle without a GET, on the read-ahead path and on the direct one; a version known
// only from a listing is learnt with one HEAD when the cache holds blocks of the key; and a block
// is kept under the version its answer names, never under the one the handle expected.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/disk_cache.h"
#include "support/cfg_restore.h"
#include "support/fake_tov_client.h"
#include "support/file_handle_fixture.h"
#include "support/temp_dir.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::FakeTovClient;
using test::make_content;

constexpr int64_t kB = 4096;
const std::string kKey = "dir/file";

// Answers as the store gives them: an entity tag that follows the content, and the object's
// size in the range of every GET.
class TaggedStore : public FakeTovClient {
  public:
    using FakeTovClient::get_object;

    static std::string tag_of(const std::string& data) {
        return "t" + std::to_string(std::hash<std::string>{}(data));
    }

    int get_object(const std::string& key, uint64_t offset, uint64_t length, char* buffer,
                   ObjectMetaData* meta) override {
        const int rc = FakeTovClient::get_object(key, offset, length, buffer, meta);
        if (rc >= 0 && meta != nullptr) {
            const std::string all = data(key).value_or("");
            meta->set_etag(tag_of(all));
            meta->set_by_header({{"content-range", "bytes " + std::to_string(offset) + "-" +
                                                       std::to_string(offset + rc - 1) + "/" +
                                                       std::to_string(all.size())}});
        }
        return rc;
    }

    Err head_object(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj,
                    bool& is_prefix) override {
        Err err = FakeTovClient::head_object(key, meta, is_dir_obj, is_prefix);
        if (err.ok() && meta != nullptr) meta->set_etag(tag_of(data(key).value_or("")));
        return err;
    }
};

class FileHandleDiskCacheTest : public ::testing::Test {
  protected:
    FileHandleDiskCacheTest() {
        // Small blocks; no workers: readers load blocks themselves.
        cfg._block_size = kB;
        cfg._max_mem_file_size = 0;
        cfg._multi_thread = 0;
        cfg._meta_expires = 60;
        _saved_ops = g_tov_ops;
        g_tov_ops = &ops;  // the inode cache HEADs through it
        DiskCache::Options o;
        o.dir = dir.str();
        o.bucket = "bkt";
        o.block_size = kB;
        o.capacity = 64LL << 20;
        std::string error;
        disk = DiskCache::open(o, &error);
        EXPECT_TRUE(disk) << error;
    }
    ~FileHandleDiskCacheTest() override {
        close();
        mgr.stop();
        g_tov_ops = _saved_ops;
    }

    // A Read handle on the object, its inode looked up (a HEAD) or taken from a listing.
    // from_listing: the inode is made from a listing's entry, with `listed_tag` (empty: a listing
    // that names no version).
    void open(bool from_listing = false, const std::string& listed_tag = std::string()) {
        close();
        if (!inode) {
            int err = 0;
            if (from_listing) {
                struct stat st {};
                st.st_mode = S_IFREG | 0644;
                st.st_size = static_cast<off_t>(store.data(kKey)->size());
                inode =
                    cache.ref_from_read_dir(kKey, st, TovfsInode::Clock::now(), &err, listed_tag);
            } else {
                inode = cache.ref(kKey, &err, false);
            }
            ASSERT_TRUE(inode) << err;
        }
        handle = make_handle(read_pool, work_pool);
    }
    // A handle of the inode with its own buffers.
    std::shared_ptr<TovfsFileHandle> make_handle(MemPool& reads, WorkMemPool& works) {
        FileHandleEnv env{&ops, &cache, &mgr, &reads, &write_pool, &works, nullptr, nullptr, disk.get()};
        const auto size = static_cast<int64_t>(store.data(kKey)->size());
        return std::make_shared<TovfsFileHandle>(inode->ino(), TovfsFileOpType::Read, size, env);
    }
    void close() {
        if (handle) (void)handle->close(false);
        handle.reset();
    }
    // Forgets the inode, as a new mount would not know it.
    // The kernel forgets the name, and the daemon what it kept of it: the next lookup asks the
    // store.
    void forget_inode() {
        close();
        if (inode) cache.unref(inode);
        inode.reset();
        cache.trim_forgotten(0);
    }

    std::string read(int64_t offset, int64_t size) {
        return read_with(*handle, work_pool, offset, size);
    }
    static std::string read_with(TovfsFileHandle& h, WorkMemPool& works, int64_t offset,
                                 int64_t size) {
        ReadBufferCtx ctx;
        const int64_t n = h.read(ctx, size, offset, 0);
        std::string out;
        for (size_t i = 0; i < ctx.count(); ++i) out.append(ctx.piece(i).mem, ctx.piece(i).size);
        works.release_buffer(ctx.ext_buffer());
        return n < 0 ? "error " + std::to_string(n) : out;
    }
    // The object read through the handle in `chunk`-byte reads from `first` to the end, then
    // from the start to `first`.
    std::string read_through(int64_t chunk, int64_t first = 0) {
        return read_through_with(*handle, work_pool, chunk, first);
    }
    std::string read_through_with(TovfsFileHandle& h, WorkMemPool& works, int64_t chunk,
                                  int64_t first) {
        const auto size = static_cast<int64_t>(store.data(kKey)->size());
        std::string got(static_cast<size_t>(size), '\0');
        auto pass = [&](int64_t from, int64_t to) {
            for (int64_t off = from; off < to; off += chunk) {
                const std::string piece = read_with(h, works, off, std::min(chunk, to - off));
                got.replace(static_cast<size_t>(off), piece.size(), piece);
            }
        };
        pass(first, size);
        pass(0, first);
        return got;
    }

    test::CfgRestore restore_cfg{cfg._block_size, cfg._max_mem_file_size, cfg._multi_thread,
                                 cfg._meta_expires};
    test::TempDir dir{"tovfs2-handle-disk-cache"};
    std::unique_ptr<DiskCache> disk;
    TaggedStore store;
    TovOps ops{&store};
    MemPool read_pool{"read", kB};
    MemPool write_pool{"write", kB};
    WorkMemPool work_pool;
    InodeCache cache;
    TaskMgr mgr;
    TovfsInodePtr inode;
    std::shared_ptr<TovfsFileHandle> handle;

  private:
    TovOps* _saved_ops;
};

TEST_F(FileHandleDiskCacheTest, NextHandleReadsWhatTheFirstReadWithoutGet) {
    struct Case {
        const char* name;
        int64_t chunk;  // bytes per read
        int64_t first;  // where reading starts (then the rest from 0)
    };
    const Case cases[] = {
        {"sequential blocks: read-ahead", kB, 0},
        {"small unaligned reads: direct", 1000, 0},
        {"from the middle backwards and on", 3000, 5 * kB + 17},
        {"one read of it all", 12 * kB, 0},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        const std::string content = make_content(9 * kB + 123, seed++);
        store.add(kKey, content);
        forget_inode();
        open();
        ASSERT_EQ(read_through(c.chunk, c.first), content) << c.name;
        // Blocks left queued by the read-ahead fill nothing: only what was read is kept.
        const int gets = store.count(FakeTovClient::kGet);
        EXPECT_GT(gets, 0) << c.name;

        open();  // the inode still knows the version
        EXPECT_EQ(read_through(c.chunk, c.first), content) << c.name;
        EXPECT_EQ(store.count(FakeTovClient::kGet), gets) << c.name;
        store.reset_counts();
    }
}

// A listing that names the version serves the held blocks with no request; one that names none
// costs one HEAD to learn it.
TEST_F(FileHandleDiskCacheTest, VersionFromAListingOrLearntWithOneHead) {
    const std::string content = make_content(5 * kB, 7);
    store.add(kKey, content);
    open(true);
    ASSERT_EQ(read_through(kB), content);
    ASSERT_EQ(store.count(FakeTovClient::kHead), 0);  // nothing held yet: no HEAD to learn it
    for (const bool tagged : {false, true}) {
        SCOPED_TRACE(tagged ? "listing with the tag" : "listing without a tag");
        forget_inode();
        open(true, tagged ? TaggedStore::tag_of(content) : std::string());
        store.reset_counts();
        EXPECT_EQ(read_through(kB), content);
        EXPECT_EQ(store.count(FakeTovClient::kGet), 0);
        EXPECT_EQ(store.count(FakeTovClient::kHead), tagged ? 0 : 1);
    }
}

TEST_F(FileHandleDiskCacheTest, BlockIsKeptUnderTheVersionItsAnswerNames) {
    const std::string old_content = make_content(2 * kB, 8);
    const std::string new_content = make_content(2 * kB, 9);
    store.add(kKey, old_content);
    open();  // the inode knows the old version
    const CachedObject old_version{kKey, TaggedStore::tag_of(old_content), 2 * kB};
    const CachedObject new_version{kKey, TaggedStore::tag_of(new_content), 2 * kB};
    store.add(kKey, new_content);  // replaced by another client before the read

    EXPECT_EQ(read(0, kB), new_content.substr(0, kB));
    std::string buf(kB, '\0');
    EXPECT_FALSE(disk->read(old_version, 1, 0, kB, buf.data()));
    ASSERT_TRUE(disk->read(new_version, 1, 0, kB, buf.data()));
    EXPECT_EQ(buf, new_content.substr(0, kB));
}

TEST_F(FileHandleDiskCacheTest, ConcurrentReadersFetchEachBlockOnce) {
    const std::string content = make_content(16 * kB + 5, 10);
    store.add(kKey, content);
    open();
    // Each reader through a handle and buffers of its own (so that no buffer passes between
    // them), all through the one disk cache.
    struct Reader {
        MemPool reads{"read", kB};
        WorkMemPool works;
        std::string got;
    };
    std::vector<Reader> readers(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < readers.size(); ++i) {
        // Reads of several sizes, from several places: direct reads and read-ahead meet.
        threads.emplace_back([&, i] {
            Reader& r = readers[i];
            auto h = make_handle(r.reads, r.works);
            r.got = read_through_with(*h, r.works, static_cast<int64_t>(1000 + 1500 * i),
                                      static_cast<int64_t>(3000 * i));
            (void)h->close(false);
        });
    }
    for (auto& t : threads) t.join();
    for (const Reader& r : readers) EXPECT_EQ(r.got, content);
    EXPECT_EQ(store.count(FakeTovClient::kGet), 17);  // one per block

    open();
    store.reset_counts();
    EXPECT_EQ(read_through(kB), content);
    EXPECT_EQ(store.count(FakeTovClient::kGet), 0);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
