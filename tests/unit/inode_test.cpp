// TovfsInode: attributes from stored metadata, widening, expiry, refresh and unlink.
#include <gtest/gtest.h>

#include <thread>

#include "config/cfg.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "meta/tovfs_inode.h"
#include "support/fake_tov_client.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::FakeStoreScope;
using test::FakeTovClient;

// One row of the mode table: user_meta goes onto an object 0 bytes long when is_dir is set and 10
// bytes otherwise, is_dir also goes to the constructor, and the want_ fields are what stat(),
// special_path() and get_key() must report.
struct ModeCase {
    const char* name;
    std::map<std::string, std::string> user_meta;
    bool is_dir;
    bool read_only;
    mode_t want_mode;  // as reported by stat()
    off_t want_size;
    bool want_special;
};

class InodeModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(InodeModeTest, ReportsModeFromStoredMetadata) {
    FakeStoreScope scope;
    const ModeCase& c = GetParam();
    // cfg is process-wide, so each row sets mount mode and read-only flag itself; rows without a
    // usable stored mode expect 0100666 or 040777, and read-only rows expect the write bits
    // cleared, e.g. 0100666 becomes 0100444 and 040777 becomes 040555.
    cfg._mount_mode = S_IFDIR | 0755;
    cfg._read_only = c.read_only;
    sdk::ObjectMetaData meta;
    // Length also decides how a stored type is read: 040755 on a 10-byte object gives 0100755,
    // while 0100750 on a dir marker gives 040750. Dir markers with a stored mode report size 0;
    // those falling back to the mount mode report 4096.
    meta.set_content_length(c.is_dir ? 0 : 10);
    // "420" is decimal for octal 0644 and gains the regular-file type, giving 0100644; "rwxr",
    // "-1", 4294967295, socket bits 0140644 and all type bits 0177777 are each expected to fall
    // back to the mount default.
    for (const auto& [k, v] : c.user_meta) meta.set_user_meta(k, v);

    TovfsInode inode(7, "d/x", meta, c.is_dir);
    struct stat st;
    inode.stat(&st);
    EXPECT_EQ(st.st_mode, c.want_mode) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_size, c.want_size);
    EXPECT_EQ(st.st_ino, 7u);
    EXPECT_EQ(inode.special_path(), c.want_special);
    // Only a directory that is not special gets the trailing slash: NoModeDir expects "d/x/", the
    // object reported as a file keeps "d/x".
    EXPECT_EQ(inode.get_key(), (S_ISDIR(c.want_mode) && !c.want_special) ? "d/x/" : "d/x");
}

// Stored modes are reported as stored; objects without one get the mount's defaults widened to
// everyone. Values that no file or directory can have count as absent.
INSTANTIATE_TEST_SUITE_P(
    Modes, InodeModeTest,
    ::testing::Values(
        ModeCase{"OctalWithType", {{"tovfs-mode", "0100644"}}, false, false, 0100644, 10, false},
        ModeCase{"DecimalWithoutType", {{"tovfs-mode", "420"}}, false, false, 0100644, 10, false},
        ModeCase{"DirMarkerMode", {{"tovfs-mode", "0755"}}, true, false, 040755, 0, false},
        ModeCase{"ForeignModeFallback", {{"mode", "0100600"}}, false, false, 0100600, 10, false},
        ModeCase{"EmptyOwnModeUsesForeign",
                 {{"tovfs-mode", ""}, {"mode", "0100600"}},
                 false,
                 false,
                 0100600,
                 10,
                 false},
        ModeCase{"NoModeFile", {}, false, false, 0100666, 10, false},
        ModeCase{"NoModeDir", {}, true, false, 040777, 4096, false},
        ModeCase{"ReadOnlyFile", {{"tovfs-mode", "0100666"}}, false, true, 0100444, 10, false},
        ModeCase{"ReadOnlyDir", {}, true, true, 040555, 4096, false},
        ModeCase{"DirModeOnObjectWithContentIsAFile",
                 {{"tovfs-mode", "040755"}},
                 false,
                 false,
                 0100755,
                 10,
                 false},
        ModeCase{"FileModeOnDirMarker", {{"tovfs-mode", "0100750"}}, true, false, 040750, 0, false},
        ModeCase{
            "GarbageModeIsIgnored", {{"tovfs-mode", "rwxr"}}, false, false, 0100666, 10, false},
        ModeCase{"NegativeMode", {{"tovfs-mode", "-1"}}, false, false, 0100666, 10, false},
        ModeCase{
            "ModeAboveRange", {{"tovfs-mode", "4294967295"}}, false, false, 0100666, 10, false},
        ModeCase{"SocketTypeBits", {{"tovfs-mode", "0140644"}}, false, false, 0100666, 10, false},
        ModeCase{
            "AllTypeBitsOnDir", {{"tovfs-mode", "0177777"}}, true, false, 040777, 4096, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory mode on an empty plain object makes it a special path: a directory whose key has
// no trailing "/".
TEST(InodeModeTest, DirModeOnEmptyPlainObjectIsASpecialPath) {
    FakeStoreScope scope;
    cfg._read_only = false;
    sdk::ObjectMetaData meta;
    // Length 0 is what separates this from the row where a directory mode on a 10-byte object
    // yields a regular file.
    meta.set_content_length(0);
    meta.set_user_meta("tovfs-mode", "040755");
    TovfsInode inode(7, "d/x", meta, false);
    struct stat st;
    inode.stat(&st);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(040755)) << std::oct << st.st_mode;
    EXPECT_TRUE(inode.special_path());
    EXPECT_EQ(inode.get_key(), "d/x");
}

// Owners recorded at creation are shown; damaged values and objects without them get the
// mount's owner, and the uid and gid options hand every entry to the named owner.
TEST(InodeOwnerTest, StoredOwnerUnlessTheOptionsNameOne) {
    FakeStoreScope scope;
    // With both option flags off, the stored owner, then the foreign one, then the mount's 0:0
    // decide.
    cfg._is_tovfs_uid = cfg._is_tovfs_gid = false;
    cfg._mount_uid = 0;
    cfg._mount_gid = 0;
    struct Case {
        std::map<std::string, std::string> meta;
        uid_t uid;
        gid_t gid;
    };
    // "-3" is negative and 99999999999 exceeds a 32-bit id, so both give 0; "x" does not parse, so
    // the foreign "uid" supplies 7 while the absent gid stays 0.
    const Case cases[] = {
        {{{"tovfs-uid", "1000"}, {"tovfs-gid", "100"}}, 1000, 100},
        {{}, 0, 0},
        {{{"tovfs-uid", "-3"}, {"tovfs-gid", "99999999999"}}, 0, 0},
        {{{"tovfs-uid", "x"}, {"uid", "7"}}, 7, 0},
    };
    for (const Case& c : cases) {
        sdk::ObjectMetaData meta;
        meta.set_content_length(1);
        for (const auto& [k, v] : c.meta) meta.set_user_meta(k, v);
        TovfsInode inode(3, "f", meta, false);
        struct stat st;
        inode.stat(&st);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
    }
    // With the options on, 65534 and 65533 replace the stored 1000 and 100.
    cfg._is_tovfs_uid = cfg._is_tovfs_gid = true;
    cfg._tovfs_uid = 65534;
    cfg._tovfs_gid = 65533;
    sdk::ObjectMetaData meta;
    meta.set_user_meta("tovfs-uid", "1000");
    meta.set_user_meta("tovfs-gid", "100");
    TovfsInode inode(3, "f", meta, false);
    struct stat st;
    inode.stat(&st);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    // cfg outlives this test, so the flags are switched off again for later tests.
    cfg._is_tovfs_uid = cfg._is_tovfs_gid = false;
}

struct TimeCase {
    const char* name;
    std::map<std::string, std::string> user_meta;
    time_t want;
};

class InodeTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(InodeTimeTest, TakesStoredTimeBeforeLastModified) {
    FakeStoreScope scope;
    sdk::ObjectMetaData meta;
    meta.set_content_length(1);
    // 1000 is what every row without an acceptable stored time expects.
    meta.set_last_modified(1000);
    for (const auto& [k, v] : GetParam().user_meta) meta.set_user_meta(k, v);
    TovfsInode inode(2, "f", meta, false);
    struct stat st;
    inode.stat(&st);
    EXPECT_EQ(st.st_mtime, GetParam().want);
    EXPECT_EQ(st.st_ctime, GetParam().want);
    EXPECT_EQ(st.st_atime, GetParam().want);
}

// "tovfs-mtime" 2000 beats "mtime" 3000, an empty own value defers to 3000, "0x10" reads as 16,
// and "soon", "-5", a time past year 9999 and a number beyond 64 bits all give 1000.
INSTANTIATE_TEST_SUITE_P(
    Times, InodeTimeTest,
    ::testing::Values(
        TimeCase{"Own", {{"tovfs-mtime", "2000"}, {"mtime", "3000"}}, 2000},
        TimeCase{"EmptyOwnFallsBack", {{"tovfs-mtime", ""}, {"mtime", "3000"}}, 3000},
        TimeCase{"Hex", {{"tovfs-mtime", "0x10"}}, 16}, TimeCase{"NoneUsesLastModified", {}, 1000},
        TimeCase{"GarbageUsesLastModified", {{"tovfs-mtime", "soon"}}, 1000},
        TimeCase{"NegativeUsesLastModified", {{"tovfs-mtime", "-5"}}, 1000},
        TimeCase{"BeyondYear9999UsesLastModified", {{"tovfs-mtime", "99999999999999"}}, 1000},
        TimeCase{"OverflowUsesLastModified", {{"tovfs-mtime", "999999999999999999999999"}}, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InodeTest, ExpiryFollowsMetaExpires) {
    FakeStoreScope scope;
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    TovfsInode inode(2, "f", st);

    // Lifetime 0 expires the inode at once; with 5 a just-built inode is fresh.
    cfg._meta_expires = 0;
    EXPECT_TRUE(inode.is_expired());
    cfg._meta_expires = 5;
    EXPECT_FALSE(inode.is_expired());

    // Appendable objects are re-read at least every second.
    inode.set_object_type(ObjectType::APPEND);
    // 1.1 s passes the one-second limit for append objects but not the 5 s lifetime, so only the
    // object type can make the check true.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(inode.is_expired());
    inode.set_object_type(ObjectType::NORMAL);
    // After the same elapsed time NORMAL reads fresh again, so the type counts when is_expired
    // runs, not when it was set.
    EXPECT_FALSE(inode.is_expired());
}

TEST(InodeTest, DirectoryCacheFreshOnlyWhenEnabledAndMarked) {
    FakeStoreScope scope;
    struct stat st {};
    st.st_mode = S_IFDIR | 0755;

    // 0 disables the directory cache: even a just-marked inode reads as expired.
    cfg._dir_expires = 0;
    TovfsInode off(2, "d", st);
    off.update_dir_cache_expire_time(TovfsInode::Clock::now());
    EXPECT_TRUE(off.dir_cache_is_expired());

    cfg._dir_expires = 10;
    TovfsInode on(3, "e", st);
    // With caching on, an unmarked inode starts expired; marking makes it fresh for 10 s, and
    // set_dir_cache_expired ends that early.
    EXPECT_TRUE(on.dir_cache_is_expired());
    on.update_dir_cache_expire_time(TovfsInode::Clock::now());
    EXPECT_FALSE(on.dir_cache_is_expired());
    on.set_dir_cache_expired();
    EXPECT_TRUE(on.dir_cache_is_expired());
}

TEST(InodeTest, ListingUpdateKeepsModeAndRefreshesSizeAndTime) {
    FakeStoreScope scope;
    struct stat st {};
    st.st_mode = S_IFREG | 0600;
    st.st_size = 1;
    TovfsInode inode(2, "f", st);
    struct stat listed {};
    listed.st_mode = S_IFREG | 0666;
    listed.st_size = 4097;
    listed.st_blocks = 9;
    listed.st_mtime = 1234;
    // Every listed value is expected afterwards, the mode too: 0600 becomes 0666, size 1 becomes
    // 4097, blocks 9, mtime 1234.
    inode.update_meta(listed);
    struct stat got;
    inode.stat(&got);
    EXPECT_EQ(got.st_size, 4097);
    EXPECT_EQ(got.st_blocks, 9);
    EXPECT_EQ(got.st_mtime, 1234);
    EXPECT_EQ(got.st_mode, static_cast<mode_t>(S_IFREG | 0666));
}

// One refresh scenario: what the store holds under "k", an error the head call returns (0 for
// none), and the result expected after one refresh_attr(false).
struct RefreshCase {
    const char* name;
    bool object_exists;
    bool prefix_only;
    int injected;  // head failure
    int want_rc;
    mode_t want_mode;
    off_t want_size;
    bool want_deleted;
};

class InodeRefreshTest : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(InodeRefreshTest, RefreshOutcome) {
    FakeStoreScope scope;
    const RefreshCase& c = GetParam();
    cfg._meta_expires = 0;  // always expired
    if (c.object_exists) scope.client.add("k", std::string(100, 'x'), {{"tovfs-mode", "0100600"}});
    // Only "k/child" exists, so "k" is a bare prefix; PrefixOnly expects a directory, 040777 with
    // size 4096.
    if (c.prefix_only) scope.client.add("k/child", "c");
    if (c.injected) scope.client.fail(FakeTovClient::kHead, c.injected);

    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_size = 5;
    // Starting with 0644 and size 5 shows what each outcome replaced: Found takes 0100600 and 100
    // from the object, Denied keeps size 5.
    TovfsInode inode(2, "k", st);
    EXPECT_EQ(inode.refresh_attr(false), c.want_rc);
    // Every outcome, the prefix case included, costs exactly one head request.
    EXPECT_EQ(scope.client.count(FakeTovClient::kHead), 1);
    struct stat got;
    inode.stat(&got);
    EXPECT_EQ(got.st_mode, c.want_mode) << std::oct << got.st_mode;
    EXPECT_EQ(got.st_size, c.want_size);
    EXPECT_EQ(inode.is_deleted(), c.want_deleted);
}

// Gone returns -ENOENT, reports size 0 and marks the inode deleted; Denied passes -EACCES through
// and leaves it live.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, InodeRefreshTest,
    ::testing::Values(RefreshCase{"Found", true, false, 0, 0, 0100600, 100, false},
                      RefreshCase{"PrefixOnly", false, true, 0, 0, 040777, 4096, false},
                      RefreshCase{"Gone", false, false, 0, -ENOENT, 0100666, 0, true},
                      RefreshCase{"Denied", true, false, -EACCES, -EACCES, 0100666, 5, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InodeTest, RefreshSkipsStoreWhileFresh) {
    FakeStoreScope scope;
    cfg._meta_expires = 60;
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    TovfsInode inode(2, "k", st);
    // Inside the 60 s lifetime no head request is made and 0 is returned.
    EXPECT_EQ(inode.refresh_attr(false), 0);
    EXPECT_EQ(scope.client.count(FakeTovClient::kHead), 0);
    // Forcing goes to the store despite the lifetime; nothing is stored under "k", hence -ENOENT.
    EXPECT_EQ(inode.refresh_attr(true), -ENOENT);
    EXPECT_EQ(scope.client.count(FakeTovClient::kHead), 1);
}

TEST(InodeTest, UnlinkOfMissingObjectSucceedsAndMarksDeleted) {
    FakeStoreScope scope;
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    TovfsInode inode(2, "gone", st);
    // "gone" was never stored, yet unlink succeeds and marks the inode deleted.
    EXPECT_EQ(inode.do_file_unlink(), 0);
    EXPECT_TRUE(inode.is_deleted());

    scope.client.add("here", "x");
    TovfsInode other(3, "here", st);
    // An injected delete error is returned as is; the inode stays live and the object remains.
    scope.client.fail(FakeTovClient::kDelete, -EACCES);
    EXPECT_EQ(other.do_file_unlink(), -EACCES);
    EXPECT_FALSE(other.is_deleted());
    EXPECT_TRUE(scope.client.exists("here"));
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
