// Attribute helpers: metadata of new objects, default attributes, the mount
// root's mode and the permission decision, and rename errno normalisation.
#include "meta/fs_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "config/cfg.h"
#include "kucsdk/tov/model/object_meta_data.h"

namespace zarvo::tov::tovfs2 {
namespace {

// Each mode must yield exactly four user-meta entries. Only directories and symlinks get a content
// type; a regular file gets none. The exact second of mtime is unknown, so it is checked to lie
// between time() samples taken before and after the call.
TEST(FsUtilTest, CreateMetaSetsContentTypeAndOwnerEntries) {
    struct Case {
        mode_t mode;
        const char* content_type;  // null: none
    };
    const Case cases[] = {{S_IFDIR | 0755, "application/x-directory"},
                          {S_IFLNK | 0777, "application/octet-stream"},
                          {S_IFREG | 0644, nullptr}};
    for (const Case& tc : cases) {
        sdk::ObjectMetaData meta;
        time_t before = time(nullptr);
        FsUtil::create_meta("k", tc.mode, 4294967294u, 7, meta);
        time_t after = time(nullptr);
        if (tc.content_type == nullptr) {
            EXPECT_FALSE(meta.has_content_type());
        } else {
            EXPECT_EQ(meta.content_type(), tc.content_type);
        }
        const auto& um = meta.user_meta();
        // ASSERT rather than EXPECT stops the case on a wrong entry count, before at() below is
        // reached on a map that may lack a key.
        ASSERT_EQ(um.size(), 4u);
        EXPECT_EQ(um.at("tovfs-uid"), "4294967294");
        EXPECT_EQ(um.at("tovfs-gid"), "7");
        // The mode is stored as the decimal form of the whole mode_t, type bits included. For
        // example, S_IFDIR | 0755 is expected as "16877".
        EXPECT_EQ(um.at("tovfs-mode"), std::to_string(tc.mode));
        long mtime = std::stol(um.at("tovfs-mtime"));
        EXPECT_GE(mtime, before);
        EXPECT_LE(mtime, after);
    }
}

// The expected modes drop the permission bits set in the mount umask: 027 gives 0750 and 022 gives
// 0755. Without allow_other the mode stays 0700 whatever the umask.
TEST(FsUtilTest, RootModeFollowsAllowOtherAndMountUmask) {
    struct Case {
        bool allow_other;
        mode_t umask;
        mode_t mode;
    };
    const Case cases[] = {{false, 022, S_IFDIR | 0700},
                          {false, 027, S_IFDIR | 0700},
                          {true, 022, S_IFDIR | 0755},
                          {true, 027, S_IFDIR | 0750}};
    for (const Case& tc : cases) {
        // cfg is global state shared by every test. The loop overwrites it per case, and the two
        // lines after the loop restore allow_other and umask for the tests that follow.
        cfg._allow_other = tc.allow_other;
        cfg._mount_umask = tc.umask;
        struct stat st = {};
        st.st_mode = S_IFDIR | 0755;
        time_t before = time(nullptr);
        EXPECT_TRUE(FsUtil::set_mountpoint_attr(st));  // tests run as root
        EXPECT_EQ(cfg._mount_mode, tc.mode);
        EXPECT_EQ(cfg._mount_uid, geteuid());
        // Only a lower bound is checked, since the mount time is taken inside set_mountpoint_attr.
        EXPECT_GE(cfg._mount_time, before);
    }
    cfg._allow_other = false;
    cfg._mount_umask = 022;
}

// The override flags are set halfway through the test and cleared at its end, so later tests start
// from the mount identity again.
TEST(FsUtilTest, DefaultStatUsesMountIdentityOrOverrides) {
    cfg._mount_mode = S_IFDIR | 0750;
    cfg._mount_uid = 11;
    cfg._mount_gid = 12;
    cfg._mount_time = 1700000000;
    // st is deliberately not zeroed, so each field checked below must have been written by
    // init_default_stat itself.
    struct stat st;
    FsUtil::init_default_stat(&st);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0750);
    EXPECT_EQ(st.st_uid, 11u);
    EXPECT_EQ(st.st_gid, 12u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_blksize, 4096);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_ctim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_atim.tv_sec, 0);
    cfg._is_tovfs_uid = true;
    cfg._tovfs_uid = 1000;
    cfg._is_tovfs_gid = true;
    cfg._tovfs_gid = 1001;
    FsUtil::init_default_stat(&st);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1001u);
    cfg._is_tovfs_uid = cfg._is_tovfs_gid = false;
}

// Access is expected only when the class that applies has all of rwx, or the caller is root or the
// owner. The last case is a caller in the owning group whose group bits grant nothing; it is still
// allowed through the others bits.
TEST(FsUtilTest, MountPointPermissionDecision) {
    // Group 3999999 does not exist, so membership never grants access.
    struct Case {
        uid_t uid;
        gid_t gid;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool allowed;
    };
    const Case cases[] = {
        {0, 0, 2000, 3999999, 0700, true},           // root
        {1000, 1000, 1000, 3999999, 0700, true},     // owner
        {1000, 1000, 2000, 3999999, 0777, true},     // others have rwx
        {1000, 1000, 2000, 3999999, 0775, false},    // foreign group, others r-x
        {1000, 3999999, 2000, 3999999, 0775, true},  // own group with rwx
        {1000, 3999999, 2000, 3999999, 0755, false}, {1000, 3999999, 2000, 3999999, 0707, true},
    };
    for (const Case& tc : cases) {
        struct stat st = {};
        st.st_uid = tc.owner;
        st.st_gid = tc.group;
        st.st_mode = S_IFDIR | tc.mode;
        EXPECT_EQ(FsUtil::may_use_mountpoint(tc.uid, tc.gid, st), tc.allowed)
            << tc.uid << " " << tc.gid << " " << std::oct << tc.mode;
    }
}

// An unknown uid gives an empty name. An unknown group gives -EINVAL, while an unknown user
// checked against group 0 gives 0 rather than an error.
TEST(FsUtilTest, UserAndGroupLookups) {
    EXPECT_EQ(FsUtil::get_username(0), "root");
    EXPECT_EQ(FsUtil::get_username(3999999), "");
    EXPECT_EQ(FsUtil::is_uid_in_group(0, 3999999), -EINVAL);
    EXPECT_EQ(FsUtil::is_uid_in_group(3999999, 0), 0);
}

// Codes that rename(2) itself can return pass through unchanged, and 0 stays 0. Any other code is
// folded into one of them: -EAGAIN becomes -EBUSY, and the rest, including a positive input,
// become -EIO.
TEST(FsUtilTest, RenameErrnoIsReducedToRenameErrors) {
    const int unchanged[] = {0,       -EPERM,  -ENOENT, -EINTR,        -EIO,
                             -EACCES, -EBUSY,  -EXDEV,  -ENOTDIR,      -EISDIR,
                             -EINVAL, -ENOSPC, -EROFS,  -ENAMETOOLONG, -ENOTEMPTY};
    for (int e : unchanged) EXPECT_EQ(FsUtil::normalize_rename_errno("a", "b", e), e);
    const std::pair<int, int> mapped[] = {
        {-EAGAIN, -EBUSY}, {-ETIMEDOUT, -EIO}, {-ENOMEM, -EIO}, {-EEXIST, -EIO}, {5, -EIO}};
    for (const auto& [in, out] : mapped) {
        EXPECT_EQ(FsUtil::normalize_rename_errno("a", "b", in), out) << in;
    }
}

// A listing entry gets 0666 as a file or 0777 as a directory. Blocks are counted in 512-byte units
// rounded up, so 513 bytes give 2 and 0 bytes give 0. Here only the gid override is on, so the uid
// falls back to the mount uid 11 while the gid is 99.
TEST(ListStat, EntryAttributes) {
    cfg._mount_uid = 11;
    cfg._mount_gid = 12;
    cfg._is_tovfs_uid = false;
    cfg._is_tovfs_gid = true;
    cfg._tovfs_gid = 99;
    struct stat file = FsUtil::list_stat(ObjectStat{513, 1700000000, false, ""});
    EXPECT_EQ(file.st_mode, static_cast<mode_t>(S_IFREG | 0666));
    EXPECT_EQ(file.st_size, 513);
    EXPECT_EQ(file.st_blocks, 2);
    EXPECT_EQ(file.st_mtime, 1700000000);
    EXPECT_EQ(file.st_ctime, 1700000000);
    EXPECT_EQ(file.st_atime, 0);
    EXPECT_EQ(file.st_nlink, 1u);
    EXPECT_EQ(file.st_blksize, 4096);
    EXPECT_EQ(file.st_uid, 11u);
    EXPECT_EQ(file.st_gid, 99u);
    struct stat dir = FsUtil::list_stat(ObjectStat{0, 5, true, ""});
    EXPECT_EQ(dir.st_mode, static_cast<mode_t>(S_IFDIR | 0777));
    EXPECT_EQ(dir.st_blocks, 0);
    cfg._is_tovfs_gid = false;
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
