// The user metadata the filesystem stores with the objects it creates (owner,
// group, mode, modification time) and the content types of directory markers.
// Pure helpers, callable from any thread.
#pragma once

#include <sys/types.h>

namespace zarvo::tov::sdk {
class ObjectMetaData;
}

namespace zarvo::tov::tovfs2 {

// User metadata keys of the attributes stored with objects.
inline constexpr const char* kMetaUid = "tovfs-uid";
inline constexpr const char* kMetaGid = "tovfs-gid";
inline constexpr const char* kMetaMode = "tovfs-mode";
inline constexpr const char* kMetaMtime = "tovfs-mtime";

inline constexpr const char* kDirContentType = "application/x-directory";
inline constexpr const char* kSymlinkContentType = "application/octet-stream";

// Content type by file type, then the four "tovfs-" entries.
void create_fs_meta(mode_t mode, uid_t uid, gid_t gid, sdk::ObjectMetaData& meta);

}  // namespace zarvo::tov::tovfs2
