// DiskCache against a temporary directory: blocks kept by object version and read back in any
// range, the directory's lock, what survives a reopen (and what a killed daemon or a damaged
// disk leaves), eviction within the capacity, drops by key and prefix, and single fills.
#include "data/disk_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/disk_cache_io.h"
#include "support/temp_dir.h"

namespace zarvo::tov::tovfs2 {
namespace {

namespace fs = std::filesystem;

// Block size given to every open; blocks are numbered from 1, so byte position p lies in block p /
// kBlock + 1, at offset p % kBlock within it.
constexpr int64_t kBlock = 256 << 10;

// Builds reproducible pseudo-random content, so each seed gives its own fixed bytes; each char
// keeps only the low 8 bits of a 32-bit generator output.
std::string bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Every regular file below `dir` and their total size on disk.
int64_t dir_bytes(const fs::path& dir) {
    int64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Each file's length goes through cache_disk_bytes, the same measure the tests compare
        // with the capacity and with stats().bytes.
        if (e.is_regular_file()) total += cache_disk_bytes(static_cast<int64_t>(e.file_size()));
    }
    return total;
}

class DiskCacheTest : public ::testing::Test {
  protected:
    // The default capacity is 64 MiB. EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's
    // ASSERT macros only work in functions that return void; on failure the error text is logged
    // and the null pointer is still returned.
    std::unique_ptr<DiskCache> open(int64_t capacity = 64LL << 20) {
        DiskCache::Options o;
        o.dir = dir.str();
        o.bucket = "bkt";
        o.capacity = capacity;
        o.block_size = kBlock;
        std::string error;
        auto cache = DiskCache::open(o, &error);
        EXPECT_TRUE(cache) << error;
        return cache;
    }

    // Stores every block of obj, whose bytes are `data`.
    static void store_all(DiskCache& cache, const CachedObject& obj, const std::string& data) {
        // The loop runs while block b starts inside the object: for a size of 3 * kBlock + 12345
        // it stores blocks 1 to 4, and block_length gives each block's length, which is shorter
        // for the last one.
        for (int64_t b = 1; (b - 1) * kBlock < obj.size; ++b) {
            const int64_t len = cache.block_length(obj, b);
            cache.store(obj, b, data.data() + (b - 1) * kBlock, len);
        }
    }

    // obj's bytes [off, off + len) as the cache gives them, block by block; "miss" when any
    // block misses.
    static std::string read_range(DiskCache& cache, const CachedObject& obj, int64_t off,
                                  int64_t len) {
        std::string out(static_cast<size_t>(len), '\0');
        // The range is cut at block boundaries. For example, off = kBlock - 10 and len = 20 reads
        // 10 bytes at offset kBlock - 10 of block 1, then 10 bytes at offset 0 of block 2.
        for (int64_t done = 0; done < len;) {
            const int64_t pos = off + done;
            const int64_t within = pos % kBlock;
            const int64_t n = std::min(len - done, kBlock - within);
            if (!cache.read(obj, pos / kBlock + 1, within, n, out.data() + done)) return "miss";
            done += n;
        }
        return out;
    }

    // Each TEST_F builds a new fixture, so every test opens its cache in a fresh temporary
    // directory.
    test::TempDir dir{"tovfs2-disk-cache"};
};

TEST_F(DiskCacheTest, ReadsAnyRangeOfTheStoredVersion) {
    auto cache = open();
    // Four blocks, the fourth only 12345 bytes long.
    const int64_t size = 3 * kBlock + 12345;  // a short last block
    const std::string data = bytes(size, 1);
    const CachedObject obj{"dir/file", "etag-1", size};
    store_all(*cache, obj, data);

    struct Case {
        const char* name;
        int64_t off;
        int64_t len;
    };
    // The ranges cover the whole object, aligned and unaligned pieces inside one block, and ranges
    // that cross a chunk boundary or a block boundary.
    const Case cases[] = {
        {"whole object", 0, size},
        {"one whole block", kBlock, kBlock},
        {"whole chunks inside a block", DiskCache::kChunk, 2 * DiskCache::kChunk},
        {"unaligned inside one chunk", 100, 999},
        {"unaligned across chunks", DiskCache::kChunk - 7, DiskCache::kChunk + 14},
        {"across blocks", kBlock - 10, 20},
        {"the short last block", 3 * kBlock, 12345},
        {"the last byte", size - 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_range(*cache, obj, c.off, c.len), data.substr(c.off, c.len)) << c.name;
    }
    // The short last block counts as one block, the same as the full ones.
    EXPECT_EQ(cache->stats().blocks, 4);

    // Only that version: another entity tag, size or key is a miss, and so is a range past
    // the block.
    char buf[16];
    EXPECT_FALSE(cache->read({"dir/file", "etag-2", size}, 1, 0, 16, buf));
    EXPECT_FALSE(cache->read({"dir/file", "etag-1", size + 1}, 1, 0, 16, buf));
    EXPECT_FALSE(cache->read({"dir/other", "etag-1", size}, 1, 0, 16, buf));
    // An empty entity tag misses even when the key and the size match.
    EXPECT_FALSE(cache->read({"dir/file", "", size}, 1, 0, 16, buf));
    // Block 4 holds 12345 bytes, so a read of 16 bytes at offset 12340 runs past its end.
    EXPECT_FALSE(cache->read(obj, 4, 12340, 16, buf));
    // holds takes only a key and a size, with no entity tag.
    EXPECT_TRUE(cache->holds("dir/file", size));
    EXPECT_FALSE(cache->holds("dir/file", size + 1));
}

TEST_F(DiskCacheTest, StoreRefusesWhatIsNotAWholeBlockOfAKnownVersion) {
    auto cache = open();
    const std::string data = bytes(kBlock, 2);
    const int64_t size = 2 * kBlock;
    cache->store({"k", "e", size}, 1, data.data(), kBlock - 1);  // short
    cache->store({"k", "", size}, 1, data.data(), kBlock);       // version unknown
    cache->store({"k", "e", size}, 3, data.data(), kBlock);      // past the end
    // None of the three calls may leave a block, and none may leave a file under the data
    // directory.
    EXPECT_EQ(cache->stats().blocks, 0);
    EXPECT_EQ(dir_bytes(dir / kCacheDataDir), 0);
}

TEST_F(DiskCacheTest, SecondOpenOfADirectoryIsRefusedUntilTheFirstCloses) {
    auto first = open();
    // These options set no capacity, so the lock is tested separately from the capacity setting.
    DiskCache::Options o;
    o.dir = dir.str();
    o.bucket = "bkt";
    o.block_size = kBlock;
    std::string error;
    EXPECT_FALSE(DiskCache::open(o, &error));
    // Only a substring of the error text is checked.
    EXPECT_NE(error.find("in use by another tovfs2 mount"), std::string::npos) << error;
    // Destroying the first cache releases the directory.
    first.reset();
    EXPECT_TRUE(DiskCache::open(o, &error)) << error;
}

TEST_F(DiskCacheTest, BlocksSurviveAReopenAndHalfWrittenFilesGo) {
    const std::string data = bytes(2 * kBlock, 3);
    const CachedObject obj{"a/b", "v1", 2 * kBlock};
    {
        auto cache = open();
        // The scope ends here, so this cache closes and releases the directory before the reopen
        // below.
        store_all(*cache, obj, data);
    }
    // What a daemon killed while writing leaves behind.
    const fs::path temp =
        dir / kCacheDataDir / (cache_entry_name("bkt", "x", "v", 9, 1) + ".tmp.1.1");
    fs::create_directories(temp.parent_path());
    std::ofstream(temp) << "half";

    auto cache = open();
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(cache->stats().blocks, 2);
    EXPECT_EQ(read_range(*cache, obj, 0, obj.size), data);
}

TEST_F(DiskCacheTest, ForeignFilesInTheDirectoryAreRemovedAtOpen) {
    const std::string data = bytes(kBlock, 12);
    const CachedObject obj{"k", "v", kBlock};
    std::string good_name;
    {
        auto cache = open();
        cache->store(obj, 1, data.data(), kBlock);
        // block_path is relative to the cache directory, which is why it is joined onto dir.
        good_name = cache->block_path(obj, 1);
    }
    // A block under another name, garbage, a truncated header, a stray file and directory.
    const fs::path base = dir / kCacheDataDir;
    fs::create_directories(base / "00");
    // A valid block's bytes copied under a name that differs from its real one.
    fs::copy_file(dir / good_name, base / "00" / "00000000000000000000000000000000.1");
    std::ofstream(base / "00" / "garbage.1") << bytes(10000, 13);
    std::ofstream(base / "00" / "short.1") << std::string("TOVDCB01", 8);
    std::ofstream(base / "stray") << "not a shard";
    fs::create_directories(base / "01" / "sub");

    // Of all these files, only the original block may be kept.
    auto cache = open();
    EXPECT_EQ(cache->stats().blocks, 1);
    // Only the three files in "00" are checked; the stray file and the directories are not.
    for (const auto& name : {"00000000000000000000000000000000.1", "garbage.1", "short.1"}) {
        EXPECT_FALSE(fs::exists(base / "00" / name)) << name;
    }
    std::string got(kBlock, '\0');
    EXPECT_TRUE(cache->read(obj, 1, 0, kBlock, got.data()));
    EXPECT_EQ(got, data);
}

TEST_F(DiskCacheTest, DamagedBlockIsDroppedAndStoredAgain) {
    struct Case {
        const char* name;
        // When true, the cache is closed and reopened after the damage, so the damage has to be
        // caught while scanning at open.
        bool reopen;  // found at open, or only when read
        void (*damage)(const fs::path&);
    };
    const Case cases[] = {
        {"a byte of data flipped", false,
         [](const fs::path& p) {
             // Reads the byte 1000 from the end and writes it back with its low bit flipped,
             // changing data without changing the length.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(-1000, std::ios::end);
             char c;
             f.get(c);
             f.seekp(-1000, std::ios::end);
             f.put(static_cast<char>(c ^ 1));
         }},
        {"truncated", false, [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
        {"header damaged", false,
         [](const fs::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // Overwrites the single byte at offset 20.
             f.seekp(20);
             f.put('\x7f');
         }},
        {"truncated, found at open", true,
         [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
    };
    const std::string data = bytes(kBlock, 4);
    const CachedObject obj{"k", "v", kBlock};
    // All cases share one directory; the cache opened in the previous iteration is destroyed at
    // the end of that iteration, so the next open is not refused by the lock.
    for (const Case& c : cases) {
        auto cache = open();
        cache->store(obj, 1, data.data(), kBlock);
        const fs::path file = dir / cache->block_path(obj, 1);
        ASSERT_TRUE(fs::exists(file)) << c.name;
        c.damage(file);
        if (c.reopen) {
            cache.reset();
            cache = open();
        }
        std::string got(kBlock, '\0');
        // A damaged block reads as a miss, and its file and its count are both gone, so storing it
        // again works like a first store.
        EXPECT_FALSE(cache->read(obj, 1, 0, kBlock, got.data())) << c.name;
        EXPECT_FALSE(fs::exists(file)) << c.name;
        EXPECT_EQ(cache->stats().blocks, 0) << c.name;
        cache->store(obj, 1, data.data(), kBlock);
        EXPECT_TRUE(cache->read(obj, 1, 0, kBlock, got.data())) << c.name;
        EXPECT_EQ(got, data) << c.name;
    }
}

TEST_F(DiskCacheTest, StaysWithinCapacityEvictingTheLeastRecentlyUsed) {
    // Room for three blocks and their headers.
    const int64_t capacity = 3 * (kBlock + DiskCache::kDiskUnit);
    auto cache = open(capacity);
    std::vector<CachedObject> objs;
    std::vector<std::string> datas;
    for (int i = 0; i < 8; ++i) {
        objs.push_back({"obj" + std::to_string(i), "v", kBlock});
        datas.push_back(bytes(kBlock, 10 + i));
    }
    std::string buf(kBlock, '\0');
    // Because obj0 is refreshed after every store, the later stores evict the other objects from
    // oldest to newest.
    for (int i = 0; i < 8; ++i) {
        cache->store(objs[i], 1, datas[i].data(), kBlock);
        EXPECT_LE(dir_bytes(dir / kCacheDataDir), capacity) << "after " << i;
        EXPECT_LE(cache->stats().bytes, capacity);
        // obj0 is read after every store: it is never the least recently used.
        EXPECT_TRUE(cache->read(objs[0], 1, 0, kBlock, buf.data())) << "after " << i;
    }
    // The three survivors are obj0 and the two newest, obj7 and obj6, so obj5 is the most recent
    // block that was evicted.
    EXPECT_EQ(cache->stats().blocks, 3);
    EXPECT_TRUE(cache->read(objs[7], 1, 0, kBlock, buf.data()));
    EXPECT_TRUE(cache->read(objs[6], 1, 0, kBlock, buf.data()));
    EXPECT_FALSE(cache->read(objs[5], 1, 0, kBlock, buf.data()));

    // A smaller capacity at the next open evicts down to it.
    cache.reset();
    // The new capacity holds one block and its extra unit, so the open must evict down to one
    // block.
    cache = open(kBlock + DiskCache::kDiskUnit);
    EXPECT_EQ(cache->stats().blocks, 1);
    EXPECT_LE(dir_bytes(dir / kCacheDataDir), kBlock + DiskCache::kDiskUnit);
}

TEST_F(DiskCacheTest, DropRemovesEveryVersionOfAKeyOrEverythingBelowAPrefix) {
    auto cache = open();
    const std::string data = bytes(kBlock, 5);
    // "dirx/f" starts with "dir" but not with "dir/", so the prefix drop below must leave it
    // alone.
    const CachedObject keep{"dirx/f", "v", kBlock};
    const CachedObject versions[] = {{"dir/f", "v1", kBlock}, {"dir/f", "v2", kBlock}};
    const CachedObject below[] = {{"dir/sub/g", "v", kBlock}, {"dir/h", "v", kBlock}};
    for (const auto* obj : {&keep, &versions[0], &versions[1], &below[0], &below[1]}) {
        cache->store(*obj, 1, data.data(), kBlock);
    }
    std::string buf(kBlock, '\0');
    // Dropping a key removes both of its entity tags and leaves other keys in the same directory.
    cache->drop("dir/f");
    EXPECT_FALSE(cache->read(versions[0], 1, 0, kBlock, buf.data()));
    EXPECT_FALSE(cache->read(versions[1], 1, 0, kBlock, buf.data()));
    EXPECT_TRUE(cache->read(below[1], 1, 0, kBlock, buf.data()));
    // With a trailing slash, the drop removes every key below "dir/", including the deeper
    // "dir/sub/g".
    cache->drop("dir/");
    EXPECT_FALSE(cache->read(below[0], 1, 0, kBlock, buf.data()));
    EXPECT_FALSE(cache->read(below[1], 1, 0, kBlock, buf.data()));
    EXPECT_TRUE(cache->read(keep, 1, 0, kBlock, buf.data()));
    EXPECT_EQ(cache->stats().blocks, 1);
    // After the drops, the cache's own byte count still equals what is on disk.
    EXPECT_EQ(dir_bytes(dir / kCacheDataDir), cache->stats().bytes);
}

TEST_F(DiskCacheTest, ManyReadersOfOneBlockFillItOnce) {
    auto cache = open();
    const std::string data = bytes(kBlock, 6);
    const CachedObject obj{"k", "v", kBlock};
    std::atomic<int> fetches{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        // Each thread first tries the cache, then calls begin_fill. Only the fill's owner fetches;
        // every other thread reads again after begin_fill returns and must find the whole block,
        // so the test expects a non-owner to wait for the owner's store.
        readers.emplace_back([&] {
            std::string buf(kBlock, '\0');
            if (cache->read(obj, 1, 0, kBlock, buf.data())) {
                if (buf != data) ++wrong;
                return;
            }
            DiskCache::Fill fill = cache->begin_fill(obj, 1);
            if (fill.owner()) {
                ++fetches;  // the store's answer takes a while
                // The sleep keeps the fill open long enough for the other threads to reach
                // begin_fill.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // Passing the fill hands the block to the waiting threads through this store.
                cache->store(obj, 1, data.data(), kBlock, &fill);
                return;
            }
            if (!cache->read(obj, 1, 0, kBlock, buf.data()) || buf != data) ++wrong;
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(fetches.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DiskCacheTest, FillOfAKeyDroppedMeanwhileKeepsNothing) {
    auto cache = open();
    const std::string data = bytes(kBlock, 7);
    const CachedObject obj{"k", "v", kBlock};
    // The fill starts before the drop and is finished after it.
    DiskCache::Fill fill = cache->begin_fill(obj, 1);
    ASSERT_TRUE(fill.owner());
    cache->drop("k");  // written through this mount while the fill read the old object
    cache->store(obj, 1, data.data(), kBlock, &fill);
    // The store that finishes the fill must write neither a block nor a file.
    EXPECT_EQ(cache->stats().blocks, 0);
    EXPECT_EQ(dir_bytes(dir / kCacheDataDir), 0);
}

TEST_F(DiskCacheTest, FailingDiskOnlyMissesAndRecovers) {
    auto cache = open();
    const std::string data = bytes(kBlock, 8);
    const CachedObject obj{"k", "v", kBlock};
    // The block's shard directory cannot be made: a file holds its name.
    const fs::path shard = (dir / cache->block_path(obj, 1)).parent_path();
    // A regular file at the shard's path makes creating the directory fail.
    std::ofstream(shard) << "in the way";
    // The failed store is only seen through the miss and the zero counts that follow, not through
    // an exception.
    cache->store(obj, 1, data.data(), kBlock);
    std::string buf(kBlock, '\0');
    EXPECT_FALSE(cache->read(obj, 1, 0, kBlock, buf.data()));
    EXPECT_EQ(cache->stats().blocks, 0);
    EXPECT_EQ(cache->stats().bytes, 0);

    // With the file gone, the next store can create the shard and succeed.
    fs::remove(shard);
    cache->store(obj, 1, data.data(), kBlock);
    EXPECT_TRUE(cache->read(obj, 1, 0, kBlock, buf.data()));
    EXPECT_EQ(buf, data);
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
