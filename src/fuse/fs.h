// Fs: the FUSE low-level front end. Its static members are the handlers of the operation table
// built by the entry point; the FUSE library calls them on its worker threads (init and destroy
// alone). Each handler unpacks its arguments, calls one function that returns 0 or a negative
// errno, and replies exactly once. This is the only place that includes the libfuse header.
#pragma once

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zarvo::tov::tovfs2 {

class ReadBufferCtx;
class TovfsFileHandle;
struct WriteWait;

// Why do_lookup is called.
enum OpType { OP_ANY = 0, OP_LOOKUP = 1, OP_MKDIR = 2, OP_CREATE = 3 };

// The FUSE root inode: the mounted prefix (or the bucket root).
inline constexpr fuse_ino_t kRootIno = 1;

class Fs {
  public:
    // Session start and end.
    static void init(void* userdata, fuse_conn_info* conn);
    static void destroy(void* userdata);

    // Names and attributes.
    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                        fuse_file_info* fi);
    static void forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
    static void forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets);
    static void statfs(fuse_req_t req, fuse_ino_t ino);
    static void access(fuse_req_t req, fuse_ino_t ino, int mask);
    static void setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value,
                         size_t size, int flags);
    static void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
    static void listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
    static void removexattr(fuse_req_t req, fuse_ino_t ino, const char* name);
    static void fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
    static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
    static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                       fuse_file_info* fi);
    static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
    // Directories are not renamed yet (ENOSYS); RENAME_EXCHANGE is refused with EINVAL.
    static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                       const char* newname, unsigned int flags);

    // Directory listing.
    static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                            fuse_file_info* fi);
    static void releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);

    // Open files.
    static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    static void write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                      fuse_file_info* fi);
    static void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                          fuse_file_info* fi);

    // Advisory locks (flock(2)), local to this mount.
    static void flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op);

    // The session whose kernel is told to drop cached pages; set by the entry point before the
    // loop starts. Fs::init starts the thread that tells it, Fs::destroy stops it.
    static void set_session(fuse_session* se);
    static void start_page_drops();
    static void stop_page_drops();
    // Waits (bounded) until the kernel has dropped the pages that this thread asked to drop, so
    // that a reply telling of a changed object is not followed by reads of the old pages.
    static void settle_page_drops();

    // 0 and a filled entry holding one lookup reference, or a negative errno.
    static int do_lookup(const std::string& key, fuse_entry_param& e, OpType op);
    static void do_forget(fuse_ino_t ino, uint64_t nlookup);
    static void do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                           fuse_file_info* fi, bool is_plus);

  private:
    static int do_getattr(fuse_ino_t ino, struct stat* st);
    static int do_setattr(fuse_ino_t ino, const struct stat* attr, int to_set, fuse_file_info* fi,
                          struct stat* st);
    // Applies a size change; 0 or a negative errno (-EOPNOTSUPP where it cannot be applied).
    static int do_truncate(fuse_ino_t ino, off_t size, fuse_file_info* fi);
    // Applies a change of mode, owner, group or modification time where it can be stored;
    // 0 or a negative errno (-EPERM where it is refused).
    static int do_change_attrs(fuse_ino_t ino, const struct stat* attr, int to_set,
                               fuse_file_info* fi);
    static int do_opendir(fuse_ino_t ino);
    // On success fi->fh holds a new TovfsFileHandleExt; opener is the calling thread.
    static int do_open(fuse_ino_t ino, fuse_file_info* fi, pid_t opener);
    // Bytes placed in ctx or a negative errno.
    static int64_t do_read(fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                           ReadBufferCtx& ctx);
    // Bytes written or a negative errno; waits on this thread when memory is short.
    static int64_t do_write(fuse_ino_t ino, const char* buf, size_t size, off_t off,
                            fuse_file_info* fi);
    // The open file a write goes to, after the checks every write gets; null with *err set.
    static std::shared_ptr<TovfsFileHandle> write_target(fuse_ino_t ino, fuse_file_info* fi,
                                                         int* err);
    // One attempt of (the rest of) a write into an ordinary file; with `wait` it does not wait
    // (see TovfsFileHandle::write).
    static int64_t write_to(fuse_ino_t ino, TovfsFileHandle& fh, const char* buf, size_t size,
                            off_t off, WriteWait* wait);
    // closer: the thread whose close(2) sent the flush.
    static int do_flush(fuse_ino_t ino, fuse_file_info* fi, pid_t closer);
    // Closes the open file (or frees a directory handle) and clears fi->fh.
    static int do_release(fuse_ino_t ino, fuse_file_info* fi);
    static int do_flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op);
};

// The object key of an inode number; the mounted prefix for the root and for numbers the cache
// does not know. No trailing "/".
std::string tovfs_get_real_path(fuse_ino_t ino);
// The object key of `name` inside directory `parent`.
std::string tovfs_make_real_path(fuse_ino_t parent, std::string name);
// The parent key of a key (text before the last "/"), empty at the top.
std::string tovfs_parent_key(const std::string& key);

}  // namespace zarvo::tov::tovfs2
