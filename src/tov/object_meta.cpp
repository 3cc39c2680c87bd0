/*
 * Fills the metadata of a new filesystem object. Directories and symlinks get a content type, and
 * regular files keep whatever the meta already has. Then uid, gid, mode and the current time are
 * stored as decimal strings under the tovfs- keys.
 */
#include "tov/object_meta.h"

#include <sys/stat.h>

#include <string>

#include "kucsdk/tov/model/object_meta_data.h"
#include "kucsdk/util/time_util.h"

namespace zarvo::tov::tovfs2 {

void create_fs_meta(mode_t mode, uid_t uid, gid_t gid, sdk::ObjectMetaData& meta) {
    if (S_ISDIR(mode)) {
        meta.set_content_type(kDirContentType);
    } else if (S_ISLNK(mode)) {
        meta.set_content_type(kSymlinkContentType);
    }
    // Written as unsigned decimals: ids above INT_MAX must not turn negative.
    meta.set_user_meta(kMetaUid, std::to_string(uid));
    meta.set_user_meta(kMetaGid, std::to_string(gid));
    // The type bits stay in the mode: a 0755 directory is written as 16877.
    meta.set_user_meta(kMetaMode, std::to_string(mode));
    meta.set_user_meta(kMetaMtime, std::to_string(sdk::TimeUtil::now()));
}

}  // namespace zarvo::tov::tovfs2
