/*
 * Starts the tovfs2 daemon as a child process against the emulator, waits until the mount point
 * appears in /proc/self/mountinfo and answers stat with inode 1, and tears it down with
 * fusermount3 (or a lazy umount) followed by reaping or killing the process. start_daemon is the
 * only place that forks; mount and run_to_exit go through it and then poll daemon_running, which
 * reaps the child and records its exit status. _daemon is -1 whenever no child is tracked, and
 * _mounted tells unmount that a mount is there to detach. The SDK client exists only when the
 * emulator came up, and put depends on it.
 */
#include "support/mount_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "kucsdk/model/stream.h"
#include "kucsdk/tov/client.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "kucsdk/tov/request/object_requests.h"
#include "kucsdk/tov/response/object_responses.h"
#include "kucsdk/util/log_util.h"

namespace zarvo::tov::test {

namespace {

using Clock = std::chrono::steady_clock;

// A file that is missing or cannot be read yields an empty string, since nothing gets copied into
// the stream.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Output is discarded. Returns the command's exit status, or -1 when system itself could not run
// it.
int run_quiet(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return rc == -1 ? -1 : WEXITSTATUS(rc);
}

}  // namespace

// The fifth whitespace-separated field of a mountinfo line is the mount point, after the mount ID,
// parent ID, major:minor and root. The comparison is an exact string match.
bool in_mountinfo(const std::string& mnt) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f[5];
        for (auto& x : f) fields >> x;
        if (f[4] == mnt) return true;
    }
    return false;
}

bool forget_unused_inodes() {
    std::ofstream out("/proc/sys/vm/drop_caches");
    // The flush makes a failed write show up in good(). Opening the file without root fails, so
    // the result is then false.
    out << "2\n";
    out.flush();
    return out.good();
}

MountFixture::MountFixture(EmulatorOptions emulator)
    : _emulator(std::make_unique<EmulatorProcess>(std::move(emulator))) {
    // Any error from mkdir is ignored. The mount point lives inside the fixture's temporary
    // directory.
    _mnt = (_dir / "mnt").string();
    ::mkdir(_mnt.c_str(), 0755);
    // The keys are copied, so set_keys can change what the daemon gets without touching the
    // emulator.
    _ak = _emulator->options().ak;
    _sk = _emulator->options().sk;
    // Without a running emulator no client is made, and put then returns false.
    if (_emulator->ok()) {
        sdk::sdk_set_log_level(sdk::SDK_LOG_ERROR);
        sdk::ClientOptions opts;
        opts.endpoint = _emulator->url();
        _client =
            std::make_unique<sdk::Client>(_emulator->options().ak, _emulator->options().sk, opts);
    }
}

MountFixture::~MountFixture() {
    // unmount waits up to 5 s for the daemon to leave on its own before it is killed.
    unmount();
    kill_daemon();
}

bool MountFixture::put(const std::string& key, const std::string& data,
                       const std::map<std::string, std::string>& user_meta,
                       const std::string& bucket) {
    if (!_client) return false;
    // An empty bucket argument selects the first emulator bucket.
    sdk::PutObjectRequest req(bucket.empty() ? this->bucket() : bucket, key);
    sdk::ObjectMetaData meta;
    for (const auto& [k, v] : user_meta) meta.set_user_meta(k, v);
    // The metadata and body are passed by address. They are locals, so they stay alive until
    // put_object returns.
    req.set_meta(&meta);
    sdk::MemoryInputStream body(data);
    req.set_stream(&body);
    sdk::PutObjectResponse resp;
    return _client->put_object(req, &resp) == 0 && resp.is_ok();
}

bool MountFixture::start_daemon(const std::string& bucket_arg,
                                const std::vector<std::string>& options) {
    // Refuses to start while a started daemon is still tracked.
    if (!_emulator->ok() || _daemon > 0) return false;
    std::string store = "endpoint=" + _emulator->url() + ",ak=" + _ak + ",sk=" + _sk;
    if (_log_file) store += ",tov.fs.log.file=" + (_dir / "tovfs.log").string();
    // Example argv: TOVFS2_BIN BUCKET MNT -o endpoint=URL,ak=AK,sk=SK, then -f, then "-o opt" for
    // each extra option.
    std::vector<std::string> args = {TOVFS2_BIN, bucket_arg, _mnt, "-o", store};
    if (_foreground) args.push_back("-f");
    for (const auto& o : options) {
        args.push_back("-o");
        args.push_back(o);
    }
    const std::string err_path = (_dir / "daemon.err").string();
    // Clears the exit status and stderr of an earlier run so they cannot be reported as this
    // run's.
    _stderr.clear();
    _exit_status = -1;
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The child sends both stdout and stderr to daemon.err, truncated on each start, which
        // daemon_stderr reads back later.
        int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // The pointers point into the child's copy of args, which stays valid until execv replaces
        // the process.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(TOVFS2_BIN, argv.data());
        ::_exit(127);
    }
    _daemon = pid;
    return true;
}

bool MountFixture::daemon_running() {
    if (_daemon <= 0) return false;
    int status = 0;
    // WNOHANG makes 0 mean "still running". Otherwise the child is reaped; a normal exit stores
    // its code, while a signal or a waitpid error stores -1.
    pid_t r = ::waitpid(_daemon, &status, WNOHANG);
    if (r == 0) return true;
    _exit_status = r == _daemon && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    _daemon = -1;
    return false;
}

void MountFixture::kill_daemon() {
    // The blocking waitpid after SIGKILL reaps the process, so no zombie is left behind.
    if (_daemon <= 0) return;
    ::kill(_daemon, SIGKILL);
    ::waitpid(_daemon, nullptr, 0);
    _daemon = -1;
}

bool MountFixture::mount(const std::string& bucket_arg, const std::vector<std::string>& options) {
    if (!start_daemon(bucket_arg, options)) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    // In the background the process started here exits with 0 once the daemon forked off.
    auto failed = [this] { return !daemon_running() && (_foreground || _exit_status != 0); };
    while (Clock::now() < deadline) {
        if (failed()) break;
        if (in_mountinfo(_mnt)) {
            // Set as soon as the mount shows up, so the teardown below detaches it even if INIT
            // never finishes.
            _mounted = true;
            // Answered by the daemon's getattr once INIT (bucket bring-up) has passed.
            struct stat st;
            if (::stat(_mnt.c_str(), &st) == 0 && st.st_ino == 1) return true;
            if (failed()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On timeout or failure everything is torn down; _exit_status and daemon.err stay for
    // inspection.
    unmount();
    kill_daemon();
    return false;
}

int MountFixture::run_to_exit(const std::string& bucket_arg,
                              const std::vector<std::string>& options, int timeout_ms) {
    if (!start_daemon(bucket_arg, options)) return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (daemon_running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked once more after the loop to tell a timeout apart from an exit, reaping a child that
    // ended at the last moment.
    const bool still_running = daemon_running();
    // A daemon that failed after mounting leaves a disconnected mount behind.
    _mounted = in_mountinfo(_mnt);
    // Recorded before unmount clears _mounted.
    _left_mounted = _mounted;
    unmount();
    if (still_running) {
        kill_daemon();
        return -1;
    }
    return _exit_status;
}

void MountFixture::unmount() {
    // Also checks mountinfo, so a mount left behind by a background or crashed daemon is detached
    // too.
    if (_mounted || in_mountinfo(_mnt)) {
        if (run_quiet("fusermount3 -u '" + _mnt + "'") != 0) {
            // Lazy unmount is the fallback when fusermount3 fails, for example while the mount is
            // still busy.
            run_quiet("umount -l '" + _mnt + "'");
        }
        _mounted = false;
    }
    // An unmounted daemon ends its loop by itself; give it a moment before killing it.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (daemon_running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill_daemon();
}

std::string MountFixture::bucket() const {
    const std::string& b = _emulator->options().buckets.front();
    // An entry such as "b1:x" gives "b1"; an entry without a colon is returned whole.
    return b.substr(0, b.find(':'));
}

void MountFixture::set_keys(const std::string& ak, const std::string& sk) {
    _ak = ak;
    _sk = sk;
}

std::string MountFixture::path(const std::string& rel) const {
    // An empty rel gives the mount point itself; "a/b" gives MNT/a/b.
    return rel.empty() ? _mnt : _mnt + "/" + rel;
}

const std::string& MountFixture::daemon_stderr() {
    // The file is read again on each call; the returned reference stays valid until the next call.
    _stderr = read_file((_dir / "daemon.err").string());
    return _stderr;
}

std::string MountFixture::log_text() const { return read_file((_dir / "tovfs.log").string()); }

std::string MountFixture::sh(const std::string& command, int* status) const {
    // The command runs in /bin/sh after cd; if the cd fails, the command does not run and the
    // status is nonzero.
    std::string full = "cd '" + _mnt + "' && " + command;
    FILE* p = ::popen(full.c_str(), "r");
    if (p == nullptr) {
        if (status) *status = -1;
        return {};
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    if (status) *status = rc == -1 ? -1 : WEXITSTATUS(rc);
    return out;
}

std::uint64_t MountFixture::count(const std::string& op) {
    // Takes a snapshot of all counters; an operation never counted gives 0.
    auto stats = _emulator->stats();
    auto it = stats.find(op);
    return it == stats.end() ? 0 : it->second;
}

}  // namespace zarvo::tov::test
