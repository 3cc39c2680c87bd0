// Process entry and mount sequence: takes the command line apart, validates
// bucket and mount point, creates and mounts the FUSE session and runs its
// loop. Runs on the main thread; only signal_handler may run on any thread.
#include <fuse_lowlevel.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/metrics.h"
#include "common/metrics_server.h"
#include "common/sys_util.h"
#include "common/syslog_sink.h"
#include "common/util.h"
#include "config/cfg.h"
#include "data/data_cache.h"
#include "data/disk_cache.h"
#include "data/disk_cache_client.h"
#include "data/deferred_writes.h"
#include "data/flush_timers.h"
#include "data/read_cache_gc.h"
#include "fuse/cmdline.h"
#include "fuse/fs.h"
#include "kucsdk/util/log_util.h"
#include "maint/sys_maint.h"
#include "mem/mem_pool.h"
#include "meta/fs_util.h"
#include "sched/task_mgr.h"
#include "tov/tov_client_impl.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

namespace {

// The FUSE library version the session is meant for: 3.18.3. libfuse 3.14,
// the version this daemon builds against, creates sessions with
// fuse_session_new, which takes no version; the operation table only uses
// entries that exist in both.
struct FuseLibVersion {
    int major;
    int minor;
    int hotfix;
};
constexpr FuseLibVersion kRequestedFuseVersion{3, 18, 3};

constexpr int kStackTraceFrames = 64;
constexpr const char* kIllegalBucketChars = "/:\\;!@#$%^&*?";

// Hot reload: the maintenance thread applies the hot-loading file and the reload thread
// re-reads the credentials file; both have the store client rebuilt by the facade.
void wire_hot_reload() {
    g_sys_maint->set_hot_loading_hook(
        [] {
            bool reload_client = false;
            cfg.hot_loading_config(reload_client);
            return reload_client;
        },
        [] {
            int ret = g_tov_impl->recreate_client();
            LOG_INFO("recreate tov client for changed settings: ret={}", ret);
        });
    cfg.set_recreate_client_hook([] { return g_tov_impl->recreate_client(); });
}

// The pacing of directory renames on flat buckets, which throttling answers lower.
void register_rename_metrics() {
    g_metrics.set_sampled_gauge(
        "tovfs2_dir_rename_qps_limit",
        "Renames per second directory renames may send now (adaptive; 0: not paced).", [] {
            return std::vector<MetricSample>{
                {"", static_cast<double>(g_tov_impl->rename_limiter().qps())}};
        });
}

// The disk cache (tov.fs.cache_dir) opens before the mount, so that a directory another mount
// holds, or one that cannot be used, ends the start with its message.
void open_disk_cache() {
    if (cfg._cache_dir.empty()) return;
    DiskCache::Options options;
    options.dir = cfg._cache_dir;
    options.bucket = cfg._bucket;
    options.capacity = cfg._cache_size;
    options.block_size = cfg._block_size;
    std::string error;
    std::unique_ptr<DiskCache> cache = DiskCache::open(options, &error);
    if (!cache) die("invalid tov.fs.cache_dir {}: {}", cfg._cache_dir, error);
    g_disk_cache = cache.release();  // lives until the process exits, holding the lock
}

void register_disk_cache_metrics() {
    g_metrics.set_sampled_gauge("tovfs2_disk_cache_bytes",
                                "Bytes the disk cache (cache_dir) holds.", [] {
                                    return std::vector<MetricSample>{
                                        {"", static_cast<double>(g_disk_cache->stats().bytes)}};
                                });
}

// Creates the process-wide objects that live until the process exits, in the order of the
// start-up sequence, and wires them to each other: the store facade and its forwarder, the task
// manager and the maintenance thread (both started later, by Fs::init after daemonising), the
// hooks by which the lower layers reach the upper ones, and the metrics that sample them. The
// configuration record, the inode cache and the metrics registry are objects of their own
// translation units, complete before main; the memory pools are made by Fs::init.
void wire_process(bool metrics_on) {
    g_tov_impl = new TovClientImpl();
    // With a disk cache every change this mount makes drops the blocks of the keys it changes.
    ITovClient* client = g_tov_impl;
    if (g_disk_cache) client = new DiskCacheClient(g_tov_impl, g_disk_cache);
    g_tov_ops = new TovOps(client);
    g_task_mgr = new TaskMgr();
    g_sys_maint = new SysMaint();

    install_file_handle_hooks();
    TaskMgrHooks hooks;
    hooks.gc_read_buffers = [](bool force) { gc_read_buffers(force); };
    hooks.flush_expired_append_buffers = [] { flush_expired_append_buffers(); };
    hooks.flush_expired_write_buffers = [] { flush_expired_write_buffers(); };
    g_task_mgr->set_hooks(std::move(hooks));
    set_mem_pressure_hook([] { g_task_mgr->set_force_gc_read_buffer(); });
    g_deferred_writes = std::make_unique<DeferredWrites>();
    set_mem_release_hook([] { g_deferred_writes->wake(); });
    wire_hot_reload();
    if (metrics_on) register_rename_metrics();
    if (metrics_on && g_disk_cache) register_disk_cache_metrics();
}

// In the background standard error leads nowhere (the FUSE library points it at /dev/null):
// without a log file the messages of both logs go to the system log instead.
void send_messages_to_syslog() {
    // Never freed: threads may still log while the process exits.
    auto* sink = new SyslogSink("tovfs2", kSyslogDaemon, syslog_socket_path());
    if (tovfs_log_on_stderr()) tovfs_log_to_syslog(sink);
    if (cfg.sdk_log_path().empty()) {
        if (FILE* fp = syslog_line_stream(sink)) sdk::sdk_set_log_stream(fp);
    }
}

}  // namespace

// Binds kernel requests to the filesystem's handlers. Entries left empty are
// answered by the FUSE library itself (ENOSYS); notably readdir and write_buf
// stay empty: listings go through readdirplus, writes arrive as plain writes.
void init_fs_ops(fuse_lowlevel_ops& ops) {
    std::memset(&ops, 0, sizeof(ops));
    ops.init = Fs::init;
    ops.destroy = Fs::destroy;
    ops.lookup = Fs::lookup;
    ops.forget = Fs::forget;
    ops.forget_multi = Fs::forget_multi;
    ops.getattr = Fs::getattr;
    ops.setattr = Fs::setattr;
    ops.statfs = Fs::statfs;
    ops.access = Fs::access;
    ops.setxattr = Fs::setxattr;
    ops.getxattr = Fs::getxattr;
    ops.listxattr = Fs::listxattr;
    ops.removexattr = Fs::removexattr;
    ops.open = Fs::open;
    ops.read = Fs::read;
    ops.write = Fs::write;
    ops.flush = Fs::flush;
    ops.release = Fs::release;
    ops.fsync = Fs::fsync;
    ops.mkdir = Fs::mkdir;
    ops.create = Fs::create;
    ops.unlink = Fs::unlink;
    ops.rmdir = Fs::rmdir;
    ops.rename = Fs::rename;
    ops.fallocate = Fs::fallocate;
    ops.opendir = Fs::opendir;
    ops.readdirplus = Fs::readdirplus;
    ops.releasedir = Fs::releasedir;
    ops.flock = Fs::flock;
}

void signal_handler(int signo) {
    std::string msg = fmt::format("received signal {}({})", signo, strsignal(signo));
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::fflush(stderr);
    if (g_log_level.load() >= LOG_LEVEL_FATAL) LOG_FATAL("{}", msg);
    print_stack_trace(kStackTraceFrames);
    signal(signo, SIG_DFL);
    raise(signo);
}

int tovfs_main(int argc, char** argv) {
    // Buffers of 128 KiB and more (parts, blocks, grown memory files) are mapped and unmapped
    // one by one: with glibc's adaptive threshold they would come from the heap after the first
    // free, and the freed space would stay in the process long after the files are closed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    cfg._program_name = argv[0];
    cfg.init_tov_args();

    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    ScopeGuard free_args([&args] { fuse_opt_free_args(&args); });
    if (fuse_opt_parse(&args, &cfg, nullptr, fuse_opt_handler) != 0) return 1;
    // A mount shared with other users leaves permission checks to the kernel, which makes
    // them only when asked to. Adding it twice is harmless.
    if (cfg._allow_other && fuse_opt_add_arg(&args, "-odefault_permissions") != 0) return 1;

    struct fuse_cmdline_opts opts;
    std::memset(&opts, 0, sizeof(opts));
    ScopeGuard free_mountpoint([&opts] { std::free(opts.mountpoint); });
    if (fuse_parse_cmdline(&args, &opts) != 0) return 1;

    cfg.parse_tov_args();

    const std::string& bucket = cfg._bucket;
    if (bucket.empty()) die("missing BUCKET argument");
    if (bucket.find_first_of(kIllegalBucketChars) != std::string::npos) {
        die("bucket name({}) contains illegal letter", bucket);
    }

    const std::string& mountpoint = cfg._mountpoint;
    struct stat st;
    if (stat(mountpoint.c_str(), &st) != 0) {
        die("unable to access MOUNTPOINT {}: {}", mountpoint, strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) die("MOUNTPOINT: {} is not a directory", mountpoint);
    if (!get_device(mountpoint, cfg._program_name).empty()) {
        die("MOUNTPOINT: {} is already mounted on {}", cfg._program_name, mountpoint);
    }

    open_disk_cache();
    // The process-wide objects are created here, before the mount.
    wire_process(!cfg._metrics_address.empty());

    // Bound now, so that an address in use stops the start; served after daemonising.
    MetricsServer metrics;
    if (!cfg._metrics_address.empty()) {
        std::string err = metrics.listen(cfg._metrics_address);
        if (!err.empty()) die("invalid tov.fs.metrics {}: {}", cfg._metrics_address, err);
        LOG_INFO("metrics endpoint: http://{}/metrics", metrics.local_address());
    }

    if (!FsUtil::set_mountpoint_attr(st)) die("MOUNTPOINT: {} permission denied", mountpoint);
    umask(0);

    struct fuse_lowlevel_ops ops;
    init_fs_ops(ops);
    LOG_DEBUG("creating FUSE session for library version {}.{}.{}", kRequestedFuseVersion.major,
              kRequestedFuseVersion.minor, kRequestedFuseVersion.hotfix);
    struct fuse_session* se = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
    if (se == nullptr) return 1;
    ScopeGuard destroy_session([se] { fuse_session_destroy(se); });
    Fs::set_session(se);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
    if (fuse_set_signal_handlers(se) != 0) return 1;
    ScopeGuard remove_handlers([se] { fuse_remove_signal_handlers(se); });

    // The bucket is brought up before mounting and before going to the background, so that a
    // wrong key, a missing bucket or an unreachable endpoint ends the start with its message on
    // standard error and leaves nothing mounted. The store client makes no threads of its own,
    // so it survives daemonising.
    // A credentials file read at bring-up wants the reload thread; it starts only after
    // daemonising, since the fork keeps no thread but the caller.
    cfg.hold_reload_thread(true);
    int rc = g_tov_ops->init_tov(g_tov_impl);
    if (rc != 0) die("init tov client err! ret: {}, please check log", rc);
    LOG_INFO("init tov client success");

    LOG_INFO("mounting {}", mountpoint);
    if (fuse_session_mount(se, mountpoint.c_str()) != 0) return 1;

    fuse_daemonize(opts.foreground);
    if (!opts.foreground) send_messages_to_syslog();
    cfg.hold_reload_thread(false);
    metrics.start();

    int ret;
    if (opts.singlethread) {
        LOG_INFO("singlethread mode");
        ret = fuse_session_loop(se);
    } else {
        struct fuse_loop_config* loop_cfg = fuse_loop_cfg_create();
        ScopeGuard destroy_loop_cfg([loop_cfg] { fuse_loop_cfg_destroy(loop_cfg); });
        fuse_loop_cfg_set_clone_fd(loop_cfg, opts.clone_fd);
        LOG_INFO("fuse worker threads: max_threads={} clone_fd={}", opts.max_threads,
                 opts.clone_fd);
        fuse_loop_cfg_set_max_threads(loop_cfg, opts.max_threads);
        ret = fuse_session_loop_mt(se, loop_cfg);
    }
    fuse_session_unmount(se);
    return ret == 0 ? 0 : 1;
}

}  // namespace zarvo::tov::tovfs2

int main(int argc, char** argv) { return zarvo::tov::tovfs2::tovfs_main(argc, argv); }
