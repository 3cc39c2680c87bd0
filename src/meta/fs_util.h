// Attribute helpers: the mount root's identity and mode, default attributes of
// entries without stored ones, the user metadata written with new objects, and
// errno normalisation for rename. Static and re-entrant; called from the main
// thread at start-up and from FUSE request threads afterwards.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "tov/object_meta.h"
#include "tov/tov_client.h"

namespace zarvo::tov::tovfs2 {

class FsUtil {
  public:
    FsUtil() = delete;

    // The longest name a directory entry may have (as statfs reports), and the longest object
    // key the store takes.
    static constexpr size_t kNameMax = 255;
    static constexpr size_t kKeyMax = 1024;

    // Content type by file type, then the four "tovfs-" entries. `key` is unused.
    static void create_meta(const std::string& key, mode_t mode, uid_t uid, gid_t gid,
                            sdk::ObjectMetaData& meta);

    // Mode, owner and group a new object stores: the caller's, with the umask, uid and gid
    // options applied where they are given.
    struct NewOwner {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    static NewOwner new_owner(mode_t mode, uid_t caller_uid, gid_t caller_gid);

    // Attributes of the root and of entries without stored attributes.
    static void init_default_stat(struct stat* st);

    // Attributes of an entry of a directory listing, owned by the mount's owner.
    static struct stat list_stat(const ObjectStat& os);

    // Records the daemon's identity, the root mode and the mount time in `cfg`;
    // false when the calling user may not use the mount point `st`.
    static bool set_mountpoint_attr(struct stat& st);

    // The permission decision of set_mountpoint_attr on given identities.
    static bool may_use_mountpoint(uid_t uid, gid_t gid, const struct stat& st);

    // 1 member, 0 not a member, negative errno on failure.
    static int is_uid_in_group(uid_t uid, gid_t gid);

    // The user name of `uid`, empty on failure.
    static std::string get_username(uid_t uid);

    // Reduces a rename result to the errors rename(2) defines.
    static int normalize_rename_errno(const std::string& src, const std::string& dst, int ret);
};

}  // namespace zarvo::tov::tovfs2
