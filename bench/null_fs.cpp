// tov-nullfs: the smallest FUSE filesystem the benchmarks compare the daemon with. Every name in
// its root is a regular file of --file-size bytes of zeros; writes are accepted and discarded.
// It runs the same libfuse low-level session as tovfs2 (multi-threaded loop, the kernel's 1 MiB
// max_write, max_background 64, atomic O_TRUNC and parallel directory operations; the benchmark
// sets the mount's read_ahead_kb to 1024 as the daemon does), so a figure through it is what
// FUSE itself allows on this machine, and the daemon's figure against it is what the daemon costs.
//
//   tov-nullfs MOUNTPOINT [--file-size BYTES] [FUSE options, e.g. -f]
#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr fuse_ino_t kRoot = 1;
constexpr double kAttrTimeout = 1.0;     // tovfs2's default tov.fs.meta.expires
constexpr int kMaxBackground = 64;       // tovfs2's default tov.fs.max_background
constexpr size_t kZeroBytes = 64 << 20;  // larger than any read the kernel sends

struct NullFs {
    off_t file_size = 0;
    std::mutex mtx;
    std::map<std::string, fuse_ino_t> inos;  // guarded by mtx
    fuse_ino_t next_ino = 2;                 // guarded by mtx
    // Never written: its pages stay the kernel's shared zero page.
    const char* zeros = static_cast<const char*>(std::calloc(1, kZeroBytes));

    fuse_ino_t ino_of(const std::string& name) {
        std::lock_guard lk(mtx);
        auto [it, added] = inos.emplace(name, next_ino);
        if (added) ++next_ino;
        return it->second;
    }
};

NullFs* fs_of(fuse_req_t req) { return static_cast<NullFs*>(fuse_req_userdata(req)); }

struct stat attr_of(const NullFs& fs, fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    st.st_nlink = 1;
    st.st_uid = getuid();
    st.st_gid = getgid();
    if (ino == kRoot) {
        st.st_mode = S_IFDIR | 0755;
        st.st_size = 4096;
    } else {
        st.st_mode = S_IFREG | 0644;
        st.st_size = fs.file_size;
        st.st_blocks = (fs.file_size + 511) / 512;
    }
    return st;
}

void null_init(void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    conn->max_background = kMaxBackground;
}

void reply_entry(fuse_req_t req, fuse_ino_t ino) {
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = attr_of(*fs_of(req), ino);
    fuse_reply_entry(req, &e);
}

void null_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != kRoot) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    reply_entry(req, fs_of(req)->ino_of(name));
}

void null_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st = attr_of(*fs_of(req), ino);
    fuse_reply_attr(req, &st, kAttrTimeout);
}

void null_setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
    struct stat st = attr_of(*fs_of(req), ino);
    fuse_reply_attr(req, &st, kAttrTimeout);
}

void null_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    if (parent != kRoot) {
        fuse_reply_err(req, EACCES);
        return;
    }
    fuse_entry_param e{};
    e.ino = fs_of(req)->ino_of(name);
    e.attr = attr_of(*fs_of(req), e.ino);
    fuse_reply_create(req, &e, fi);
}

void null_open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { fuse_reply_open(req, fi); }

void null_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
    const NullFs& fs = *fs_of(req);
    size_t n = off >= fs.file_size ? 0 : static_cast<size_t>(fs.file_size - off);
    n = std::min({n, size, kZeroBytes});
    fuse_reply_buf(req, fs.zeros, n);
}

void null_write(fuse_req_t req, fuse_ino_t, const char*, size_t size, off_t, fuse_file_info*) {
    fuse_reply_write(req, size);
}

void null_ok(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void null_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

}  // namespace

int main(int argc, char** argv) {
    NullFs fs;
    // --file-size is ours; everything else goes to libfuse.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--file-size") == 0 && i + 1 < argc) {
            fs.file_size = std::strtoll(argv[++i], nullptr, 10);
        } else {
            rest.push_back(argv[i]);
        }
    }
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(rest.size()), rest.data());
    fuse_cmdline_opts opts{};
    if (fuse_parse_cmdline(&args, &opts) != 0 || opts.mountpoint == nullptr ||
        fs.zeros == nullptr) {
        std::fprintf(stderr, "usage: tov-nullfs MOUNTPOINT [--file-size BYTES] [FUSE options]\n");
        return 2;
    }
    fuse_lowlevel_ops ops{};
    ops.init = null_init;
    ops.lookup = null_lookup;
    ops.getattr = null_getattr;
    ops.setattr = null_setattr;
    ops.create = null_create;
    ops.open = null_open;
    ops.read = null_read;
    ops.write = null_write;
    ops.flush = null_ok;
    ops.release = null_ok;
    ops.fsync = null_fsync;

    int ret = 1;
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &fs);
    if (se != nullptr && fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, opts.mountpoint) == 0) {
            fuse_daemonize(opts.foreground);
            fuse_loop_config* loop = fuse_loop_cfg_create();
            fuse_loop_cfg_set_clone_fd(loop, opts.clone_fd);
            fuse_loop_cfg_set_max_threads(loop, opts.max_threads);
            ret = fuse_session_loop_mt(se, loop) == 0 ? 0 : 1;
            fuse_loop_cfg_destroy(loop);
            fuse_session_unmount(se);
        }
        fuse_remove_signal_handlers(se);
    }
    if (se != nullptr) fuse_session_destroy(se);
    std::free(opts.mountpoint);
    fuse_opt_free_args(&args);
    return ret;
}
