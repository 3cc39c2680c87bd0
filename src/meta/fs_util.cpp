/*
 * Computes the attributes the mount reports and the permission decisions behind them, all from
 * cfg. set_mountpoint_attr writes the daemon's uid, gid, root mode and mount time into cfg, and
 * init_default_stat and list_stat read them back afterwards. Group membership and user names come
 * from the re-entrant passwd and group calls. Their buffer starts at a cached sysconf size and
 * doubles on ERANGE. Rename results are narrowed to the errno values rename(2) defines.
 */
#include "meta/fs_util.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/log.h"
#include "config/cfg.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "kucsdk/util/time_util.h"

namespace zarvo::tov::tovfs2 {

void FsUtil::create_meta(const std::string& /*key*/, mode_t mode, uid_t uid, gid_t gid,
                         sdk::ObjectMetaData& meta) {
    create_fs_meta(mode, uid, gid, meta);
}

FsUtil::NewOwner FsUtil::new_owner(mode_t mode, uid_t caller_uid, gid_t caller_gid) {
    NewOwner o{mode, caller_uid, caller_gid};
    // The umask option clears mode bits: 0666 with a mask of 022 becomes 0644.
    if (cfg._is_tovfs_umask) o.mode &= ~static_cast<mode_t>(cfg._tovfs_mask);
    if (cfg._is_tovfs_uid) o.uid = cfg._tovfs_uid;
    if (cfg._is_tovfs_gid) o.gid = cfg._tovfs_gid;
    return o;
}

struct stat FsUtil::list_stat(const ObjectStat& os) {
    struct stat st {};
    st.st_nlink = 1;
    // Without the uid option, the owner is the daemon's effective uid that set_mountpoint_attr
    // recorded.
    st.st_uid = cfg._is_tovfs_uid ? cfg._tovfs_uid : cfg._mount_uid;
    st.st_gid = cfg._is_tovfs_gid ? cfg._tovfs_gid : cfg._mount_gid;
    st.st_blksize = 4096;
    // A listing entry carries no stored mode, so every file shows as 0666 and every directory as
    // 0777.
    st.st_mode = os.is_dir ? (S_IFDIR | 0777) : (S_IFREG | 0666);
    st.st_mtime = os.mtime;
    st.st_ctime = os.mtime;
    st.st_size = os.size;
    // st_blocks counts 512-byte units, rounded up: a size of 1000 gives (1000+511)/512 = 2.
    st.st_blocks = (os.size + 511) / 512;
    return st;
}

void FsUtil::init_default_stat(struct stat* st) {
    // Zeroing first leaves every field not set below, such as the access time, at 0.
    std::memset(st, 0, sizeof(*st));
    st->st_nlink = 1;
    st->st_mode = cfg._mount_mode;
    st->st_uid = cfg._is_tovfs_uid ? cfg._tovfs_uid : cfg._mount_uid;
    st->st_gid = cfg._is_tovfs_gid ? cfg._tovfs_gid : cfg._mount_gid;
    st->st_size = 0;
    // Only the seconds are set; the nanoseconds stay 0 from the memset.
    st->st_mtim.tv_sec = cfg._mount_time;
    st->st_ctim.tv_sec = cfg._mount_time;
    st->st_blocks = 0;
    st->st_blksize = 4096;
}

bool FsUtil::may_use_mountpoint(uid_t uid, gid_t gid, const struct stat& st) {
    // Root and the mount point's owner are always allowed.
    if (uid == 0 || uid == st.st_uid) return true;
    // The caller neither has the mount point's gid nor is listed in that group (a lookup error
    // also counts as not a member), so only the "other" bits decide, and all three must be set:
    // mode 0755 gives 5, which is refused.
    if (st.st_gid != gid && is_uid_in_group(uid, st.st_gid) != 1) {
        return (st.st_mode & 07) == 07;
    }
    // A group member is allowed by full group rwx or by full other rwx.
    return (st.st_mode & 070) == 070 || (st.st_mode & 07) == 07;
}

bool FsUtil::set_mountpoint_attr(struct stat& st) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    cfg._mount_uid = uid;
    cfg._mount_gid = gid;
    // Without allow_other the root is 0700; with it, 0777 minus the mount umask, so a umask of 022
    // gives 0755.
    mode_t perms = cfg._allow_other ? (0777 & ~cfg._mount_umask) : 0700;
    cfg._mount_mode = S_IFDIR | perms;
    LOG_INFO("PROC(uid={} gid={} mode={:04o}) - Mountpoint(uid={} gid={} mode={:04o})", uid, gid,
             cfg._mount_mode, st.st_uid, st.st_gid, st.st_mode);
    cfg._mount_time = time(nullptr);
    return may_use_mountpoint(uid, gid, st);
}

namespace {

// sysconf sizes are process constants; 0 until first use, racing writers store
// the same value.
long cached_sysconf(std::atomic<long>& cache, int name) {
    long v = cache.load(std::memory_order_relaxed);
    if (v > 0) return v;
    v = sysconf(name);
    // A failed sysconf (-1) is not cached, so the next call asks again.
    if (v > 0) cache.store(v, std::memory_order_relaxed);
    return v;
}

std::atomic<long> g_pw_buf_size{0};
std::atomic<long> g_gr_buf_size{0};

}  // namespace

std::string FsUtil::get_username(uid_t uid) {
    long size = cached_sysconf(g_pw_buf_size, _SC_GETPW_R_SIZE_MAX);
    if (size <= 0) {
        LOG_WARN("sysconf _SC_GETPW_R_SIZE_MAX failed");
        return "";
    }
    std::vector<char> buf(static_cast<size_t>(size));
    struct passwd pwd;
    struct passwd* result = nullptr;
    int err = getpwuid_r(uid, &pwd, buf.data(), buf.size(), &result);
    // A buffer that turned out too small is grown rather than reported as failure.
    while (err == ERANGE && buf.size() < (1u << 20)) {
        // Doubling stops once the buffer reaches 1 MiB (1u << 20). An ERANGE still returned at
        // that size falls through and is reported as a failure.
        buf.resize(buf.size() * 2);
        err = getpwuid_r(uid, &pwd, buf.data(), buf.size(), &result);
    }
    if (err != 0 || result == nullptr) {
        // getpwuid_r returns 0 with a null result when no such user exists; that case is logged as
        // ENOENT.
        int e = err != 0 ? err : ENOENT;
        LOG_WARN("getpwuid_r failed: uid={} err={} ({})", uid, e, strerror(e));
        return "";
    }
    return result->pw_name;
}

int FsUtil::is_uid_in_group(uid_t uid, gid_t gid) {
    long size = cached_sysconf(g_gr_buf_size, _SC_GETGR_R_SIZE_MAX);
    if (size <= 0) {
        LOG_ERROR("sysconf _SC_GETGR_R_SIZE_MAX failed");
        // Failures are negative, so callers that compare the result with 1 treat them as not a
        // member.
        return -ERANGE;
    }
    std::vector<char> buf(static_cast<size_t>(size));
    struct group grp;
    struct group* result = nullptr;
    int err = getgrgid_r(gid, &grp, buf.data(), buf.size(), &result);
    while (err == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        err = getgrgid_r(gid, &grp, buf.data(), buf.size(), &result);
    }
    if (err != 0) {
        LOG_ERROR("getgrgid_r failed: gid={} err={} ({})", gid, err, strerror(err));
        return -err;
    }
    // No group with this gid exists.
    if (result == nullptr) return -EINVAL;
    std::string name = get_username(uid);
    // A uid without a user name counts as not a member rather than as an error.
    if (name.empty()) return 0;
    // Only the group's listed members are compared by name; the user's primary group from passwd
    // is not consulted here.
    for (char** member = result->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (name == *member) return 1;
    }
    return 0;
}

int FsUtil::normalize_rename_errno(const std::string& src, const std::string& dst, int ret) {
    // The listed values are ones rename(2) defines and are passed through unchanged.
    switch (ret) {
        case 0:
        case -EPERM:
        case -ENOENT:
        case -EINTR:
        case -EIO:
        case -EACCES:
        case -EBUSY:
        case -EXDEV:
        case -ENOTDIR:
        case -EISDIR:
        case -EINVAL:
        case -ENOSPC:
        case -EROFS:
        case -ENAMETOOLONG:
        case -ENOTEMPTY:
            return ret;
        // A retriable store error is reported as EBUSY.
        case -EAGAIN:
            LOG_WARN("rename: retriable server error, reporting EBUSY: src={} dst={}", src, dst);
            return -EBUSY;
        // Any other value, for example -ETIMEDOUT, becomes -EIO.
        default:
            LOG_WARN(
                "rename: errno {} ({}) is not defined for rename(2), reporting EIO: src={} "
                "dst={}",
                ret, strerror(-ret), src, dst);
            return -EIO;
    }
}

}  // namespace zarvo::tov::tovfs2
