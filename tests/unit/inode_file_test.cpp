// TovfsInode open and close: the handle type chosen at the first open, sharing and conflicts
// between opens, the last close, and the fresh metadata an attribute refresh hands to the handle.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/file_handle_ext.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "mem/mem_pool.h"
#include "meta/inode_cache.h"
#include "meta/tovfs_dir_handle.h"
#include "sched/task_mgr.h"
#include "support/fake_tov_client.h"
#include "support/faulty_tov_client.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::FakeTovClient;
using Type = TovfsFileOpType;

constexpr int64_t kMiB = 1 << 20;

// Appendable objects report their next append offset, as the store does.
class AppendableStore : public FakeTovClient {
  public:
    Err head_object(const std::string& key, ObjectMetaData* meta, bool& is_dir_obj,
                    bool& is_prefix) override {
        Err err = FakeTovClient::head_object(key, meta, is_dir_obj, is_prefix);
        if (err.ok() && meta != nullptr && meta->object_type() == "Appendable") {
            meta->set_by_header(
                {{"x-kuc-next-append-offset", std::to_string(meta->content_length())}});
        }
        return err;
    }
};

class InodeFileTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        create_mem_pools();
        // What the entry point wires for the daemon: the hooks and a task manager (not started;
        // these tests queue no tasks).
        install_file_handle_hooks();
        static TaskMgr mgr;
        g_task_mgr = &mgr;
    }

    void SetUp() override { g_tov_ops = &ops; }
    void TearDown() override {
        for (auto& inode : inodes) g_inode_cache.unref(inode->ino(), 1);
        cfg._max_mem_file_size = saved_max_mem;
        cfg._append_buffer_size = saved_append_buffer;
    }

    // Stored as key, or as a directory marker when key ends in "/"; cached without the "/".
    TovfsInodePtr cached(std::string key, FakeTovClient::Object obj) {
        store.add(key, std::move(obj));
        if (key.back() == '/') key.pop_back();
        int err = 0;
        auto inode = g_inode_cache.ref(key, &err, true);
        EXPECT_TRUE(inode) << key << " err=" << err;
        if (inode) inodes.push_back(inode);
        return inode;
    }
    // An appendable object; every append is its own request.
    TovfsInodePtr appendable(const std::string& key, std::string data) {
        cfg._append_buffer_size = 0;
        FakeTovClient::Object obj;
        obj.data = std::move(data);
        obj.object_type = "Appendable";
        return cached(key, std::move(obj));
    }
    TovfsInodePtr file(const std::string& key, size_t size) {
        FakeTovClient::Object obj;
        obj.data.assign(size, 'x');
        return cached(key, std::move(obj));
    }

    test::FakeStoreScope scope;  // restores g_tov_ops and the expiry settings
    AppendableStore store;
    TovOps ops{&store};
    int64_t saved_max_mem = cfg._max_mem_file_size;
    int64_t saved_append_buffer = cfg._append_buffer_size;
    std::vector<TovfsInodePtr> inodes;
};

struct FirstOpenCase {
    const char* name;
    size_t size;
    int64_t max_mem;
    int flags;
    int want_rc;
    Type want_type;  // when want_rc is 0
};

class FirstOpenTest : public InodeFileTest, public ::testing::WithParamInterface<FirstOpenCase> {};

TEST_P(FirstOpenTest, ChoosesHandleType) {
    const FirstOpenCase& c = GetParam();
    cfg._max_mem_file_size = c.max_mem;
    auto inode = file("f", c.size);
    ASSERT_TRUE(inode);
    EXPECT_EQ(inode->do_file_open(c.flags, nullptr), c.want_rc);
    auto fh = inode->fh();
    EXPECT_EQ(inode->has_fh(), fh != nullptr);
    if (c.want_rc != 0) {
        EXPECT_FALSE(fh);
        return;
    }
    ASSERT_TRUE(fh);
    EXPECT_EQ(fh->op_type(), c.want_type);
    // Truncating existing data empties the handle and marks it for upload at close.
    const bool trunc = (c.flags & O_TRUNC) != 0;
    EXPECT_EQ(fh->file_size(), trunc ? 0 : static_cast<int64_t>(c.size));
    EXPECT_EQ(fh->is_dirty(), trunc && c.size > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstOpenTest,
    ::testing::Values(
        FirstOpenCase{"ReadOnlyWithoutMemoryFiles", 10, 0, O_RDONLY, 0, Type::Read},
        FirstOpenCase{"ReadOnlyAboveMemoryLimit", 10, 4, O_RDONLY, 0, Type::Read},
        FirstOpenCase{"ReadOnlyWithinMemoryLimit", 10, 16 * kMiB, O_RDONLY, 0, Type::Invalid},
        FirstOpenCase{"ReadWriteAboveMemoryLimit", 10, 0, O_RDWR, 0, Type::Invalid},
        FirstOpenCase{"WriteOnlyWithinMemoryLimit", 10, 16 * kMiB, O_WRONLY, 0, Type::Invalid},
        // Writes into it are refused later; the open itself serves truncate(1).
        FirstOpenCase{"WriteOnlyAboveMemoryLimit", 10, 4, O_WRONLY, 0, Type::Write},
        FirstOpenCase{"TruncEmptyWriteOnly", 0, 0, O_WRONLY | O_TRUNC, 0, Type::Write},
        FirstOpenCase{"TruncEmptyReadWrite", 0, 0, O_RDWR | O_TRUNC, 0, Type::Write},
        FirstOpenCase{"TruncEmptyReadOnly", 0, 0, O_RDONLY | O_TRUNC, 0, Type::Read},
        FirstOpenCase{"TruncOfDataWithoutMemoryFiles", 10, 0, O_WRONLY | O_TRUNC, 0, Type::Write},
        FirstOpenCase{"TruncOfDataWithinMemoryLimit", 10, 16 * kMiB, O_WRONLY | O_TRUNC, 0,
                      Type::MemFile}),
    [](const auto& info) { return std::string(info.param.name); });

// The release frees what the open made: a HEAD that turned the name into a directory while
// the file was open must not make it free the file's handle as a directory's.
TEST_F(InodeFileTest, ReleaseEndsWhatWasOpenedWhateverTheNameIsNow) {
    cfg._max_mem_file_size = 0;
    auto inode = file("f", 10);
    ASSERT_EQ(inode->do_file_open(O_RDONLY, nullptr), 0);
    auto fh = inode->fh();
    auto* ext = new TovfsFileHandleExt(inode->ino(), fh);
    OpenHandle* opened = open_handle_of(handle_value(ext));
    ASSERT_EQ(file_handle_of(handle_value(ext)), ext);

    sdk::ObjectMetaData dir_meta;
    dir_meta.set_user_meta("tovfs-mode", std::to_string(S_IFDIR | 0755));
    inode->update_meta(dir_meta, true);
    ASSERT_TRUE(inode->is_dir());

    EXPECT_EQ(release_open_handle(opened, inode), 0);
    EXPECT_TRUE(fh->is_closing());
    EXPECT_FALSE(inode->has_fh());

    // A directory handle given to a file's release is freed as a directory handle.
    auto* dir = new TovfsDirHandle();
    EXPECT_EQ(file_handle_of(handle_value(dir)), nullptr);
    EXPECT_EQ(release_open_handle(open_handle_of(handle_value(dir)), file("g", 1)), 0);
}

TEST_F(InodeFileTest, OpensShareOneHandleUntilTheLastClose) {
    cfg._max_mem_file_size = 0;
    auto inode = file("f", 10);
    ASSERT_EQ(inode->do_file_open(O_RDONLY, nullptr), 0);
    auto fh = inode->fh();
    ASSERT_EQ(inode->do_file_open(O_RDONLY, nullptr), 0);
    EXPECT_EQ(inode->fh(), fh);

    // A handle that is not the attached one is closed on its own.
    auto stray = std::make_shared<TovfsFileHandle>(inode->ino(), Type::Read, 0);
    EXPECT_EQ(inode->do_close(stray), 0);
    EXPECT_TRUE(stray->is_closing());
    EXPECT_FALSE(fh->is_closing());

    EXPECT_EQ(inode->do_close(fh), 0);
    EXPECT_EQ(inode->fh(), fh);
    EXPECT_FALSE(fh->is_closing());

    EXPECT_EQ(inode->do_close(fh), 0);
    EXPECT_FALSE(inode->has_fh());
    EXPECT_FALSE(inode->fh());
    EXPECT_TRUE(fh->is_closing());
    EXPECT_EQ(inode->do_close(fh), -EBADF);  // a second close of the same handle
}

struct ConflictCase {
    const char* name;
    size_t size;
    int first_flags;
    int second_flags;
    int want_rc;
};

class OpenConflictTest : public InodeFileTest,
                         public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(OpenConflictTest, SecondOpenAgainstAttachedHandle) {
    const ConflictCase& c = GetParam();
    cfg._max_mem_file_size = 0;
    auto inode = file("f", c.size);
    ASSERT_EQ(inode->do_file_open(c.first_flags, nullptr), 0);
    auto fh = inode->fh();
    EXPECT_EQ(inode->do_file_open(c.second_flags, nullptr), c.want_rc);
    // A refused open does not count: one close detaches the handle.
    EXPECT_EQ(inode->do_close(fh), 0);
    EXPECT_EQ(inode->has_fh(), c.want_rc == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenConflictTest,
    ::testing::Values(ConflictCase{"ReaderThenWriter", 10, O_RDONLY, O_WRONLY, -EINVAL},
                      ConflictCase{"ReaderThenReadWrite", 10, O_RDONLY, O_RDWR, 0},
                      ConflictCase{"WriterThenReader", 0, O_WRONLY | O_TRUNC, O_RDONLY, -EINVAL},
                      ConflictCase{"WriterThenWriter", 0, O_WRONLY | O_TRUNC, O_WRONLY, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InodeFileTest, DeletedFilesAndDirectoriesDoNotOpen) {
    auto f = file("f", 10);
    f->mark_deleted();
    EXPECT_EQ(f->do_file_open(O_RDONLY, nullptr), -ENOENT);
    cfg._mount_mode = S_IFDIR | 0755;  // what a marker without stored mode becomes
    auto d = cached("d/", {});
    ASSERT_TRUE(d->is_dir());
    EXPECT_EQ(d->do_file_open(O_RDONLY, nullptr), -EISDIR);
    EXPECT_FALSE(f->has_fh() || d->has_fh());
}

TEST_F(InodeFileTest, RefreshHandsFreshMetadataToTheOpenHandle) {
    FakeTovClient::Object obj;
    obj.data = "0123456789";
    obj.object_type = "Appendable";
    auto inode = cached("log", obj);
    ASSERT_EQ(inode->object_type(), ObjectType::APPEND);
    ASSERT_EQ(inode->do_file_open(O_RDONLY, nullptr), 0);
    auto fh = inode->fh();
    ASSERT_EQ(fh->op_type(), Type::Read);
    ASSERT_EQ(fh->file_size(), 10);

    obj.data += "abcdefghij";
    obj.mtime += 10;
    store.add("log", obj);
    ASSERT_EQ(inode->refresh_attr(true), 0);
    EXPECT_EQ(fh->file_size(), 20);

    // A handle with unsaved data keeps its view: no HEAD is made.
    fh->set_is_dirty(true);
    const int heads = store.count(FakeTovClient::kHead);
    EXPECT_EQ(inode->refresh_attr(true), 0);
    EXPECT_EQ(store.count(FakeTovClient::kHead), heads);
    EXPECT_EQ(inode->do_close(fh), 0);
}

// An O_TRUNC open that the store refuses (the empty appendable object is not made) changes
// nothing: the descriptor already appending goes on at the object's end, and a write at 0 is
// still refused rather than appended at the end as if it were there.
TEST_F(InodeFileTest, ARefusedTruncatingOpenLeavesTheAppendingHandleAsItWas) {
    auto inode = appendable("log", "0123456789");
    ASSERT_EQ(inode->do_file_open(O_WRONLY, nullptr), 0);
    auto fh = inode->fh();
    ASSERT_EQ(fh->append_write("abc", 3, 10, false), 3);

    store.fail(FakeTovClient::kAppend, -EIO);
    EXPECT_EQ(inode->do_file_open(O_WRONLY | O_TRUNC, nullptr), -EIO);
    EXPECT_EQ(fh->append_write("X", 1, 0, false), -ESPIPE);
    EXPECT_EQ(fh->append_write("def", 3, 13, false), 3);
    EXPECT_EQ(store.data("log"), "0123456789abcdef");

    // Granted, the truncation starts the descriptor over at 0.
    ASSERT_EQ(inode->do_file_open(O_WRONLY | O_TRUNC, nullptr), 0);
    EXPECT_EQ(fh->append_write("new", 3, 0, false), 3);
    EXPECT_EQ(store.data("log"), "new");
    EXPECT_EQ(inode->do_close(fh), 0);
    EXPECT_EQ(inode->do_close(fh), 0);
}

// An appendable file unlinked while open appends to its object while the object is there;
// once it is gone (its name taken by a new file that was then deleted, say), an append does not
// start it anew under the name that was unlinked.
TEST_F(InodeFileTest, AnUnlinkedAppendableFileDoesNotBringItsNameBack) {
    auto inode = appendable("log", "0123");
    ASSERT_EQ(inode->do_file_open(O_WRONLY, nullptr), 0);
    auto fh = inode->fh();
    ASSERT_EQ(g_inode_cache.unlink("log"), 0);
    ASSERT_EQ(fh->append_write("ab", 2, 4, false), 2);
    EXPECT_EQ(store.data("log"), "0123ab");

    ASSERT_EQ(store.delete_object("log"), 0);
    EXPECT_EQ(fh->append_write("cd", 2, 6, false), 2);
    EXPECT_FALSE(store.exists("log"));
    EXPECT_EQ(inode->do_close(fh), 0);
    EXPECT_FALSE(store.exists("log"));
}

// A listing that began before a truncating open (whose emptied file the release stores after
// close(2) returned) shows the old object: it does not bring the old size back. A later one
// is taken.
TEST_F(InodeFileTest, AListingOlderThanATruncationKeepsTheNewSize) {
    auto inode = file("f", 10);
    const auto listed_before = TovfsInode::Clock::now();
    ASSERT_EQ(inode->do_file_open(O_WRONLY | O_TRUNC, nullptr), 0);
    auto fh = inode->fh();
    EXPECT_EQ(inode->do_close(fh), 0);
    EXPECT_EQ(store.data("f"), "");

    struct stat listed {};
    listed.st_mode = S_IFREG | 0644;
    listed.st_size = 10;
    struct stat got {};
    inode->update_meta(listed, listed_before);
    inode->stat(&got);
    EXPECT_EQ(got.st_size, 0);
    inode->update_meta(listed, TovfsInode::Clock::now());
    inode->stat(&got);
    EXPECT_EQ(got.st_size, 10);
}

// The release after close(2) deletes the object of a file unlinked while open; a listing sent
// before that delete may still name it, and must not bring the name back. A listing begun after
// it shows what the store holds then.
TEST_F(InodeFileTest, AListingBegunBeforeAnUnlinkedFileWasDeletedLeavesItOut) {
    auto inode = file("u", 10);
    ASSERT_EQ(inode->do_file_open(O_RDONLY, nullptr), 0);
    ASSERT_EQ(g_inode_cache.unlink("u"), 0);
    EXPECT_TRUE(store.exists("u"));  // kept for the open descriptor
    const auto listed_before = TovfsInode::Clock::now();
    EXPECT_EQ(inode->do_close(inode->fh()), 0);
    EXPECT_FALSE(store.exists("u"));

    struct stat listed {};
    listed.st_mode = S_IFREG | 0644;
    listed.st_size = 10;
    int err = 0;
    EXPECT_EQ(g_inode_cache.ref_from_read_dir("u", listed, listed_before, &err), nullptr);
    EXPECT_EQ(err, -ENOENT);
    auto later = g_inode_cache.ref_from_read_dir("u", listed, TovfsInode::Clock::now(), &err);
    ASSERT_TRUE(later);
    inodes.push_back(later);
    EXPECT_NE(later, inode);
}

// A new file whose only upload failed has no object: its cached attributes are doubtful, and a
// lookup that could not reach the store leaves them so. The next one asks again and finds the
// name gone, instead of opening a file the store never got.
TEST_F(InodeFileTest, AFailedRefreshLeavesAFailedNewFileDoubtful) {
    int err = 0;
    auto inode = g_inode_cache.ref_create("new", S_IFREG | 0644, 0, 0, err);
    ASSERT_TRUE(inode) << err;
    inodes.push_back(inode);
    ASSERT_EQ(inode->do_file_open(O_WRONLY | O_CREAT, nullptr), 0);
    auto fh = inode->fh();
    ASSERT_EQ(fh->write("abc", 3, 0), 3);
    store.fail(FakeTovClient::kPut, -EIO, 100);
    EXPECT_NE(inode->do_close(fh), 0);
    store.fail(FakeTovClient::kPut, 0, 0);

    store.fail(FakeTovClient::kHead, -EAGAIN);
    EXPECT_EQ(inode->refresh_attr(false), -EAGAIN);
    const int heads = store.count(FakeTovClient::kHead);
    EXPECT_EQ(inode->refresh_attr(false), -ENOENT);
    EXPECT_EQ(store.count(FakeTovClient::kHead), heads + 1);
    EXPECT_TRUE(inode->is_deleted());
}

// A rename onto a file whose programs closed it waits for the kernel's release that is still to
// come, and for the store request of that last close, rather than refusing the rename or
// letting the stored file land on the moved object.
TEST_F(InodeFileTest, ARenameOntoAClosedFileWaitsForItsRelease) {
    test::FaultyTovClient faulty{store};
    TovOps faulty_ops{&faulty};
    g_tov_ops = &faulty_ops;
    store.add("src", "moved");
    int err = 0;
    auto target = g_inode_cache.ref_create("dst", S_IFREG | 0644, 0, 0, err);
    ASSERT_TRUE(target) << err;
    inodes.push_back(target);
    ASSERT_EQ(target->do_file_open(O_RDONLY | O_CREAT, nullptr), 0);
    target->fh()->set_is_dirty(true);  // created by this open: its close stores it
    auto* ext = new TovfsFileHandleExt(target->ino(), target->fh());
    // The opener's close(2) came; the release has not.
    ASSERT_TRUE(ext->note_closed());
    target->note_open_closed();
    EXPECT_TRUE(target->only_releases_pending());

    faulty.hold(test::FaultyTovClient::kPut, "dst");
    auto rename = std::async(std::launch::async, [] { return g_inode_cache.rename_file("src", "dst"); });
    EXPECT_EQ(rename.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    std::thread release([&] { EXPECT_EQ(release_open_handle(ext, target), 0); });
    ASSERT_TRUE(faulty.wait_held(test::FaultyTovClient::kPut, "dst", std::chrono::seconds(10)));
    EXPECT_EQ(rename.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    faulty.release(test::FaultyTovClient::kPut, "dst");
    release.join();
    EXPECT_EQ(rename.get(), 0);
    EXPECT_EQ(store.data("dst"), "moved");
    EXPECT_FALSE(store.exists("src"));
    g_tov_ops = &ops;
}

// The object of a file unlinked while open goes before the last close when its directory is
// removed (or its name replaced). A close(2) storing the file at that moment ends first, so its
// store lands before that delete and is removed by it instead of bringing the name back.
TEST_F(InodeFileTest, AnEarlyDeleteWaitsForTheCloseStoringTheFile) {
    test::FaultyTovClient faulty{store};
    TovOps faulty_ops{&faulty};
    g_tov_ops = &faulty_ops;
    int err = 0;
    auto inode = g_inode_cache.ref_create("d/f", S_IFREG | 0644, 0, 0, err);
    ASSERT_TRUE(inode) << err;
    inodes.push_back(inode);
    ASSERT_EQ(inode->do_file_open(O_WRONLY | O_CREAT, nullptr), 0);
    inode->fh()->set_is_dirty(true);
    ASSERT_EQ(inode->fh()->write("data", 4, 0), 4);
    TovfsFileHandleExt ext(inode->ino(), inode->fh(), ::getpid());

    faulty.hold(test::FaultyTovClient::kPut, "d/f");
    auto close = std::async(std::launch::async,
                            [&] { return flush_open_handle(ext, inode, ::getpid()); });
    ASSERT_TRUE(faulty.wait_held(test::FaultyTovClient::kPut, "d/f", std::chrono::seconds(10)));
    ASSERT_EQ(g_inode_cache.unlink("d/f"), 0);  // open: the object goes at the last close
    auto removal = std::async(std::launch::async, [] {
        g_inode_cache.forget_unlinked("d/f", true);
        return g_tov_ops->delete_object("d/f");
    });
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    faulty.release(test::FaultyTovClient::kPut, "d/f");
    EXPECT_EQ(close.get(), 0);
    EXPECT_EQ(removal.get(), 0);
    EXPECT_FALSE(store.exists("d/f"));
    EXPECT_EQ(inode->do_close(inode->fh()), 0);
    EXPECT_FALSE(store.exists("d/f"));
    g_tov_ops = &ops;
}

}  // namespace
namespace {

std::mutex g_dropped_mtx;
std::vector<uint64_t> g_dropped;  // page drops asked for, by inode number

void record_drop(uint64_t ino) {
    std::lock_guard lk(g_dropped_mtx);
    g_dropped.push_back(ino);
}

size_t drops_of(uint64_t ino) {
    std::lock_guard lk(g_dropped_mtx);
    return static_cast<size_t>(std::count(g_dropped.begin(), g_dropped.end(), ino));
}

}  // namespace

// An open lets the kernel keep its pages of the file only while they are of the version the
// store showed last; whatever shows another version has them dropped, and a file stored here
// keeps what it wrote until the store names a version.
TEST_F(InodeFileTest, PagesStayOnlyForTheVersionTheyHold) {
    TovfsInode::set_page_drop_hook(&record_drop);
    struct Case {
        const char* name;
        bool first_cacheable;
        std::function<void(const TovfsInodePtr&, const std::string& key)> between;
        bool want_keep;
        size_t want_drops;
    };
    auto etag_of = [&](const std::string& key) {
        sdk::ObjectMetaData meta;
        bool dir = false;
        bool prefix = false;
        EXPECT_TRUE(store.head_object(key, &meta, dir, prefix).ok());
        return meta.etag();
    };
    auto listed = [](const TovfsInodePtr& inode, int64_t size, const std::string& etag) {
        struct stat st {};
        st.st_mode = S_IFREG | 0666;
        st.st_size = size;
        inode->update_meta(st, TovfsInode::Clock::now(), etag);
    };
    auto write_here = [](const TovfsInodePtr& inode) {
        ASSERT_EQ(inode->do_file_open(O_RDWR, nullptr), 0);
        auto fh = inode->fh();
        ASSERT_EQ(fh->write("new bytes!", 10, 0), 10);
        ASSERT_EQ(inode->do_close(fh), 0);
    };
    const Case cases[] = {
        {"Unchanged", true, [](auto&, auto&) {}, true, 0},
        {"HeadOfTheSameVersion", true,
         [](const TovfsInodePtr& inode, auto&) { ASSERT_EQ(inode->refresh_attr(true), 0); }, true,
         0},
        {"HeadOfAnotherVersion", true,
         [&](const TovfsInodePtr& inode, const std::string& key) {
             store.add(key, std::string(10, 'y'));
             ASSERT_EQ(inode->refresh_attr(true), 0);
         },
         false, 1},
        {"ListingOfTheSameVersion", true,
         [&](const TovfsInodePtr& inode, const std::string& key) {
             listed(inode, 10, etag_of(key));
         },
         true, 0},
        {"ListingOfAnotherTag", true,
         [&](const TovfsInodePtr& inode, auto&) { listed(inode, 10, "another"); }, false, 1},
        {"ListingOfAnotherSize", true,
         [&](const TovfsInodePtr& inode, auto&) { listed(inode, 11, ""); }, false, 1},
        {"ReadOfAnotherVersion", true,
         [](const TovfsInodePtr& inode, auto&) { inode->saw_store_etag("another"); }, false, 1},
        {"WrittenHere", true, [&](const TovfsInodePtr& inode, auto&) { write_here(inode); }, true,
         0},
        {"WrittenHereThenListed", true,
         [&](const TovfsInodePtr& inode, const std::string& key) {
             write_here(inode);
             listed(inode, 10, etag_of(key));
         },
         false, 1},
        {"FirstOpenDirect", false, [](auto&, auto&) {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("pages-") + c.name;
        auto inode = file(key, 10);
        ASSERT_EQ(inode->do_file_open(O_RDONLY, nullptr), 0);
        EXPECT_FALSE(inode->open_keeps_pages(c.first_cacheable));  // the kernel holds none yet
        ASSERT_EQ(inode->do_close(inode->fh()), 0);
        c.between(inode, key);
        ASSERT_EQ(inode->do_file_open(O_RDONLY, nullptr), 0);
        EXPECT_EQ(inode->open_keeps_pages(true), c.want_keep);
        ASSERT_EQ(inode->do_close(inode->fh()), 0);
        EXPECT_EQ(drops_of(inode->ino()), c.want_drops);
    }
    TovfsInode::set_page_drop_hook(nullptr);
}

// An O_TRUNC open of an appendable file re-creates the object; while that request is out,
// lookups of the file and of other names and the file's attributes answer at once: no lock they
// need is held across the request.
TEST_F(InodeFileTest, LookupsGoOnWhileATruncatingOpenTalksToTheStore) {
    test::FaultyTovClient faulty{store};
    TovOps faulty_ops{&faulty};
    g_tov_ops = &faulty_ops;
    FakeTovClient::Object obj;
    obj.data = "old log";
    obj.object_type = "Appendable";
    auto inode = cached("trunc-log", obj);
    ASSERT_EQ(inode->object_type(), ObjectType::APPEND);
    store.add("other", "x");

    faulty.hold(test::FaultyTovClient::kAppend, "trunc-log");
    std::thread opener([&] { EXPECT_EQ(inode->do_file_open(O_WRONLY | O_TRUNC, nullptr), 0); });
    ASSERT_TRUE(
        faulty.wait_held(test::FaultyTovClient::kAppend, "trunc-log", std::chrono::seconds(10)));
    TovfsInodePtr same;
    TovfsInodePtr other;
    auto lookups = std::async(std::launch::async, [&] {
        int err = 0;
        same = g_inode_cache.ref("trunc-log", &err, false);
        other = g_inode_cache.ref("other", &err, true);
        struct stat st;
        inode->stat(&st);
    });
    // Were they to wait for the open, they would still be waiting when the request ends.
    const bool answered = lookups.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "lookups waited for the open's store request";
    EXPECT_EQ(faulty.held(test::FaultyTovClient::kAppend, "trunc-log"), 1);  // still out
    faulty.release(test::FaultyTovClient::kAppend, "trunc-log");
    opener.join();
    lookups.wait();
    EXPECT_EQ(same, inode);
    EXPECT_TRUE(other);
    EXPECT_EQ(store.data("trunc-log"), "");
    if (same) g_inode_cache.unref(same);
    if (other) g_inode_cache.unref(other);
    EXPECT_EQ(inode->do_close(inode->fh()), 0);
    g_tov_ops = &ops;
}

}  // namespace zarvo::tov::tovfs2
