// setattr's mode, owner and time changes (change_attrs): stored with an upload still to come at
// no request of their own, a directory's in its rewritten marker, refused with EPERM where the
// kernel checks modes and the change cannot be stored, accepted without effect elsewhere.
#include "data/attr_change.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include "kucsdk/tov/model/object_meta_data.h"
#include "support/file_handle_fixture.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::FakeTovClient;
using test::UploadRequests;

const std::string& kKey = test::FileHandleFixture::kKey;

TovfsInode::AttrChange chmod_to(mode_t mode) {
    TovfsInode::AttrChange c;
    c.mode = mode;
    return c;
}

class AttrChangeTest : public test::FileHandleFixture {
  protected:
    ~AttrChangeTest() override { handle.reset(); }

    // The user metadata stored with key ("<absent>" when there is no object).
    std::map<std::string, std::string> stored_meta(const std::string& key) {
        ObjectMetaData meta;
        bool is_dir = false;
        bool is_prefix = false;
        if (!store.head_object(key, &meta, is_dir, is_prefix).ok()) return {{"<absent>", ""}};
        return meta.user_meta();
    }
    struct stat shown() {
        struct stat st {};
        inode->stat(&st);
        return st;
    }
    // Runs `body` on a mount where the kernel checks modes, then on one where it does not.
    void on_both_mounts(const std::function<void(bool checked)>& body) {
        for (bool checked : {true, false}) {
            SCOPED_TRACE(checked ? "default_permissions" : "unchecked");
            cfg._default_permissions = checked;
            body(checked);
            handle.reset();
            mgr.stop();
            if (inode) cache.unref(inode);
            inode.reset();
            // The next round starts from what the store holds, not from the names kept.
            cache.trim_forgotten(0);
        }
    }

    test::CfgRestore restore_perms{cfg._default_permissions, cfg._is_tovfs_uid, cfg._tovfs_uid};
};

struct PendingCase {
    const char* name;
    int64_t written;
    UploadRequests at_close;  // all the requests of the file, the change adding none
};

class PendingUploadTest : public AttrChangeTest,
                          public ::testing::WithParamInterface<PendingCase> {};

// A new file, written and still open: mode, owner and time are shown at once and stored by the
// upload of its close (one PUT, or the completion of its parts, which the store takes them
// with), on every mount.
TEST_P(PendingUploadTest, APendingUploadCarriesTheChange) {
    const PendingCase& c = GetParam();
    on_both_mounts([&](bool) {
        open();
        ASSERT_EQ(write_run(0, c.written, 4096), 0);
        const UploadRequests before = requests();
        TovfsInode::AttrChange change;
        change.mode = 0600;
        change.uid = 7;
        change.gid = 8;
        change.mtime = 1234567890;
        EXPECT_EQ(change_attrs(*inode, handle, change, ops), 0);
        EXPECT_EQ(requests(), before);
        const struct stat st = shown();
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0600));
        EXPECT_EQ(st.st_uid, 7u);
        EXPECT_EQ(st.st_gid, 8u);
        EXPECT_EQ(st.st_mtime, 1234567890);

        EXPECT_EQ(handle->close(false), 0);
        EXPECT_EQ(requests(), c.at_close);
        const auto meta = stored_meta(kKey);
        EXPECT_EQ(meta.at("tovfs-mode"), std::to_string(S_IFREG | 0600));
        EXPECT_EQ(meta.at("tovfs-uid"), "7");
        EXPECT_EQ(meta.at("tovfs-gid"), "8");
        EXPECT_EQ(meta.at("tovfs-mtime"), "1234567890");
        EXPECT_EQ(store.data(kKey), model);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingUploadTest,
                         ::testing::Values(PendingCase{"MemoryFile", 100, {.puts = 1}},
                                           PendingCase{"Stream",
                                                       5 * test::FileHandleFixture::kP + 5,
                                                       {.parts = 6, .completes = 1, .inits = 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StoredCase {
    const char* name;
    int64_t written;  // bytes written before the change (a part and more stream)
    bool flushed;     // a close(2) of the last open stored them
    TovfsInode::AttrChange change;
    int checked_rc;  // with default_permissions; 0 without
};

class StoredFileTest : public AttrChangeTest, public ::testing::WithParamInterface<StoredCase> {};

// Once the upload has taken the file's attributes (a flush stored it), a change of mode or
// owner cannot be stored without rewriting the object: refused where the kernel checks modes,
// accepted without effect elsewhere. The same values and times are never refused. The file
// shows and stores what it had.
TEST_P(StoredFileTest, AChangeTheStoreCannotTakeIsNotClaimed) {
    const StoredCase& c = GetParam();
    on_both_mounts([&](bool checked) {
        open();
        ASSERT_EQ(write_run(0, c.written, 4096), 0);
        if (c.flushed) {
            ASSERT_EQ(handle->flush(true), 0);
        }
        const struct stat before = shown();
        const UploadRequests sent = requests();
        EXPECT_EQ(change_attrs(*inode, handle, c.change, ops), checked ? c.checked_rc : 0);
        EXPECT_EQ(requests(), sent);
        const struct stat after = shown();
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
        EXPECT_EQ(handle->close(false), 0);
        EXPECT_EQ(stored_meta(kKey).at("tovfs-mode"), std::to_string(S_IFREG | 0644));
    });
}

TovfsInode::AttrChange chown_to(uid_t uid) {
    TovfsInode::AttrChange c;
    c.uid = uid;
    return c;
}
TovfsInode::AttrChange touch_to(time_t t) {
    TovfsInode::AttrChange c;
    c.mtime = t;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredFileTest,
    ::testing::Values(StoredCase{"FlushedChmod", 100, true, chmod_to(0600), -EPERM},
                      StoredCase{"FlushedChown", 100, true, chown_to(7), -EPERM},
                      StoredCase{"FlushedStreamChmod", 5 * test::FileHandleFixture::kP + 5, true,
                                 chmod_to(0600), -EPERM},
                      StoredCase{"FlushedSameMode", 100, true, chmod_to(0644), 0},
                      StoredCase{"FlushedTouch", 100, true, touch_to(1234567890), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With the uid option every entry shows that owner whatever is stored: a chown cannot take
// effect, not even with an upload to come.
TEST_F(AttrChangeTest, AnOwnerTheMountImposesIsNotChanged) {
    cfg._default_permissions = true;
    cfg._is_tovfs_uid = true;
    cfg._tovfs_uid = 4321;
    open("stored by another client");
    ASSERT_EQ(write(0, 10), 10);
    EXPECT_EQ(change_attrs(*inode, handle, chown_to(7), ops), -EPERM);
    EXPECT_EQ(change_attrs(*inode, handle, chown_to(4321), ops), 0);
    EXPECT_EQ(shown().st_uid, 4321u);
}

// A directory's mode and owner are in its marker, which holds no data: it is written again with
// them (keeping its other metadata) where the kernel checks modes.
TEST_F(AttrChangeTest, ADirectoryMarkerIsRewrittenWithTheChange) {
    on_both_mounts([&](bool checked) {
        store.add("d/", "",
                  {{"tovfs-mode", std::to_string(S_IFDIR | 0755)},
                   {"tovfs-mtime", "1600000000"},
                   {"other-tool", "kept"}});
        int err = 0;
        inode = cache.ref("d", &err, false);
        ASSERT_TRUE(inode) << err;
        store.reset_counts();
        TovfsInode::AttrChange change = chmod_to(0700);
        change.uid = 7;
        EXPECT_EQ(change_attrs(*inode, nullptr, change, ops), 0);
        const auto meta = stored_meta("d/");
        EXPECT_EQ(store.count(FakeTovClient::kPut), checked ? 1 : 0);
        EXPECT_EQ(meta.at("tovfs-mode"), std::to_string(S_IFDIR | (checked ? 0700 : 0755)));
        EXPECT_EQ(meta.at("tovfs-mtime"), "1600000000");
        EXPECT_EQ(meta.at("other-tool"), "kept");
        EXPECT_EQ(shown().st_mode, static_cast<mode_t>(S_IFDIR | (checked ? 0700 : 0755)));
        EXPECT_EQ(shown().st_uid, checked ? 7u : 0u);
    });
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
