// The daemon's command line as a user meets it: help and version, and every
// start-up refusal with its exact message on standard error and status 1.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator_process.h"
#include "support/mount_fixture.h"
#include "support/temp_dir.h"

namespace zarvo::tov::tovfs2 {
namespace {

namespace fs = std::filesystem;
using test::in_mountinfo;
using test::TempDir;

// Outcome of one daemon run: its exit status and the whole of what it wrote to the captured
// standard output and error files.
struct RunResult {
    int status = -1;  // exit status, -1 when killed or not exited normally
    std::string out;
    std::string err;
};

// Reads the file through a stream buffer iterator; a file that cannot be opened yields an empty
// string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts the built daemon with `args`, optionally as user nobody, with its
// standard output and error sent to files in `scratch` and core dumps off.
pid_t spawn_tovfs2(const std::vector<std::string>& args, const fs::path& scratch,
                   bool as_nobody = false) {
    // Both files live in the scratch directory and are truncated on open in the child, so after
    // each run they hold only that run's output.
    const std::string out_path = (scratch / "stdout").string();
    const std::string err_path = (scratch / "stderr").string();
    uid_t uid = 0;
    gid_t gid = 0;
    if (as_nobody) {
        // With no user nobody on the host, spawning fails with -1 and run_tovfs2 reports status
        // -1.
        struct passwd* pw = getpwnam("nobody");
        if (pw == nullptr) return -1;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    // The build tree may be closed to other users: nobody runs a copy.
    std::string bin = TOVFS2_BIN;
    if (as_nobody) {
        // The copy sits in the scratch directory made reachable by nobody, is overwritten on every
        // run and is given mode 0755.
        bin = (scratch / "tovfs2-copy").string();
        std::error_code ec;
        fs::copy_file(TOVFS2_BIN, bin, fs::copy_options::overwrite_existing, ec);
        if (ec) return -1;
        fs::permissions(bin, fs::perms(0755));
    }
    // The parent returns here with the child's pid, or -1 when fork fails; only the child goes on
    // past this line.
    pid_t pid = fork();
    if (pid != 0) return pid;
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Each setup failure has its own status (126 redirection, 125 credentials, 127 exec), none of
    // them 1, so a broken spawn cannot pass for a start-up refusal.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    // Core dumps are off, so the SIGSEGV lifecycle case leaves no core file behind.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Supplementary groups and the gid are dropped before the uid, because once the uid is nobody
    // the process may no longer change its groups.
    if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
        _exit(125);
    }
    // argv[0] is the binary actually run, so a root run prints TOVFS2_BIN in its usage line and
    // messages.
    std::vector<std::string> argv_s = {bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The char pointers point into argv_s, which outlives the execv call.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv returns only when it fails; it does not search PATH, so bin must be a full path.
    execv(bin.c_str(), argv.data());
    _exit(127);
}

// Waits up to `timeout` for `pid` to end; kills it after that. Returns the
// wait status.
int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    // Polls every 10 ms without blocking; past the deadline it sends SIGKILL and then waits
    // blocking, so the child is reaped.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return wstatus;
}

// Runs the daemon to its end (at most 20 s) and collects its output.
RunResult run_tovfs2(const std::vector<std::string>& args, const fs::path& scratch,
                     bool as_nobody = false) {
    RunResult r;
    pid_t pid = spawn_tovfs2(args, scratch, as_nobody);
    if (pid < 0) return r;
    int wstatus = wait_for(pid, std::chrono::seconds(20));
    // A daemon killed by a signal, including by wait_for's timeout, leaves status at -1.
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    r.out = read_file(scratch / "stdout");
    r.err = read_file(scratch / "stderr");
    return r;
}

// Replaces every occurrence of each placeholder in turn; e.g. "{mnt}/none" with {mnt} = /tmp/t/mnt
// becomes "/tmp/t/mnt/none".
std::string substitute(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
        for (auto pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos)) {
            text.replace(pos, name.size(), value);
            // Searching resumes after the inserted value, so a value that contains the
            // placeholder's own text cannot loop forever.
            pos += value.size();
        }
    }
    return text;
}

class CliTest : public ::testing::Test {
  protected:
    // The plain file exists for the case that names a regular file as the mount point; the 0777
    // log directory lets nobody's runs write their logs.
    void SetUp() override {
        // Reachable by nobody: the scratch root, the mount point and a log directory.
        fs::permissions(_dir.path(), fs::perms(0755));
        fs::create_directory(_mnt);
        fs::create_directory(_logs);
        fs::permissions(_logs, fs::perms(0777));
        std::ofstream(_file) << "x";
        _vars = {{"{mnt}", _mnt.string()},
                 {"{file}", _file.string()},
                 {"{logs}", _logs.string()},
                 {"{bin}", TOVFS2_BIN}};
    }
    // The paths below are built from _dir, and members initialise in declaration order, so _dir
    // has to stay declared first.
    TempDir _dir{"cli-test"};
    fs::path _mnt = _dir / "mnt";
    fs::path _logs = _dir / "logs";
    fs::path _file = _dir / "plain-file";
    std::vector<std::pair<std::string, std::string>> _vars;
};

TEST_F(CliTest, VersionPrintsFourLines) {
    for (const char* flag : {"-v", "--version"}) {
        RunResult r = run_tovfs2({flag}, _dir.path());
        EXPECT_EQ(r.status, 0);
        // Four lines: name and version, a 40-digit hex commit, a build time shaped like "Jan  5
        // 2024 12:00:00" with the day padded by a space, and one more non-empty line.
        EXPECT_TRUE(std::regex_match(r.out, std::regex("tovfs2 2\\.0\\.21\\.7\n"
                                                       "commit id: [0-9a-f]{40}\n"
                                                       "build time: [A-Z][a-z]{2} [ 0-9]{2} "
                                                       "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
                                                       "[^\n]+\n")))
            << r.out;
    }
}

TEST_F(CliTest, HelpListsVisibleOptionsSortedByKey) {
    RunResult r = run_tovfs2({"-h"}, _dir.path());
    EXPECT_EQ(r.status, 0);
    const std::string head = std::string("Usage: ") + TOVFS2_BIN +
                             " bucket mountpoint [OPTIONS]\n"
                             "OPTIONS can be fuse options, or tov options below:\n"
                             "TOV options:\n"
                             "    -o ak, -o tov.fs.ak=<access key>\n"
                             "    \tTOV access key\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    for (const char* exact :
         {"\n    -o ro, -o tov.fs.read_only\n    \tmount as read-only, "
          "reject all write operations\n",
          "\n    -o uid, -o tov.fs.uid=<uid>\n    \tUID for files created "
          "by tovfs\n",
          "\n    -o lookup_probe, -o tov.fs.lookup_probe=<sequential|parallel>\n",
          "\n    -o cache_dir, -o tov.fs.cache_dir=<directory>\n",
          "\nFUSE options:\n"}) {
        EXPECT_NE(r.out.find(exact), std::string::npos) << exact;
    }
    std::vector<std::string> keys;
    // Captures the tov.* key of each option line, with or without a short alias before it; e.g.
    // "\n    -o ro, -o tov.fs.read_only" yields "tov.fs.read_only".
    std::regex option_line("\n    (?:-o [^ ,]+, )?-o (tov\\.[a-z0-9_.]+)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), option_line), end; it != end; ++it) {
        keys.push_back((*it)[1]);
    }
    // Exactly 64 keys in byte order; the two hidden options checked next must not be printed at
    // all.
    EXPECT_EQ(keys.size(), 64u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(r.out.find("mem_cache_limit_size"), std::string::npos);
    EXPECT_EQ(r.out.find("min_seq_read_count"), std::string::npos);
}

TEST_F(CliTest, StartUpFailuresPrintTheirMessageAndExitWithOne) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // the whole of standard error, without the final newline
        bool as_nobody = false;
    };
    // Every case gets a log file option so the daemon's log goes to the scratch directory.
    const std::string log = "logfile={logs}/fs.log";
    const Case cases[] = {
        {{"-o", log}, "missing BUCKET argument"},
        {{"bu:ck", "{mnt}", "-o", log}, "bucket name(bu:ck) contains illegal letter"},
        {{"b@x/dir", "{mnt}", "-o", log}, "bucket name(b@x) contains illegal letter"},
        {{"bucket", "-o", log}, "unable to access MOUNTPOINT : No such file or directory"},
        {{"bucket", "{mnt}/none", "-o", log},
         "Unable get absolute path of mountpoint: {mnt}/none, err: No such file or directory"},
        {{"bucket", "{file}", "-o", log}, "MOUNTPOINT: {file} is not a directory"},
        {{"bucket", "{mnt}", "extra", "-o", log}, "fuse: invalid argument `extra'"},
        {{"bucket", "{mnt}", "-o", log + ",tov.fs.meta.expires=-1"},
         "invalid tov.fs.meta.expires is -1 smaller than 0"},
        {{"bucket", "{mnt}", "-o", log, "-o", "tov.sdk.multipart_size=512K"},
         "tov.sdk.multipart_size(524288) must be in [1MB, 5GB]"},
        {{"bucket", "{mnt}", "-o", log, "-o", "tov.fs.max_mem_file_size=600M"},
         "tov.fs.max_mem_file_size(629145600) > tov.fs.mem_cache_limit_size(1073741824) / 2"},
        {{"bucket", "{mnt}", "-o", log, "-o", "tov.fs.log.rotate_size=2048"},
         "log rotate size too large: 2048 MB, max 2047 MB"},
        {{"bucket", "{mnt}", "-o", log, "-o", "foo=bar"}, "fuse: unknown option(s): `-o foo=bar'"},
        {{"bucket", "{mnt}", "-o", log, "-o", "metrics=localhost:9464"},
         "invalid tov.fs.metrics localhost:9464: invalid address 'localhost'"},
        {{"bucket", "{mnt}", "-o", "logfile={logs}/a.log,sdklogfile={logs}/./a.log"},
         "sdk log file:{logs}/./a.log must differ from fs log file:{logs}/a.log"},
        {{"bucket", "{mnt}", "-o", "logfile={mnt}/fs.log"},
         "local directory of log:{mnt} can't inside mountpoint:{mnt}/"},
        {{"bucket", "{mnt}", "-o", log, "-o", "hot_loading_conf={mnt}/none/hot.conf"},
         "unable to access local directory of hot_loading:{mnt}/none, error:No such file or "
         "directory"},
        // Files of root's runs are not writable by nobody: these get their own.
        {{"bucket", "{mnt}", "-o", "logfile={logs}/perm.log"},
         "MOUNTPOINT: {mnt} permission denied",
         true},
        {{"bucket", "{mnt}", "-o", "logfile={logs}/uid.log", "-o", "tov.fs.uid=1000"},
         "only root user can specify uid",
         true},
        {{"bucket", "{mnt}", "-o", "logfile={logs}/gid.log", "-o", "gid=1000"},
         "only root user can specify gid",
         true},
    };
    // Placeholders are substituted in the arguments and in the expected message alike, so each
    // case compares against the real scratch paths.
    for (const Case& tc : cases) {
        std::vector<std::string> args;
        for (const auto& a : tc.args) args.push_back(substitute(a, _vars));
        RunResult r = run_tovfs2(args, _dir.path(), tc.as_nobody);
        // Case.err leaves out the final newline, so it is appended here before the exact
        // comparison with the whole of standard error.
        std::string want = substitute(tc.err, _vars) + "\n";
        EXPECT_EQ(r.status, 1) << want;
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(r.out, "") << want;
    }
}

TEST(CliMountTest, SecondDaemonOnAMountedDirectoryIsRefused) {
    test::MountFixture fixture;
    ASSERT_TRUE(fixture.mount(fixture.bucket())) << fixture.daemon_stderr();
    TempDir scratch{"cli-test"};
    RunResult r = run_tovfs2(
        {fixture.bucket(), fixture.path(), "-o", "logfile=" + (scratch / "fs.log").string()},
        scratch.path());
    EXPECT_EQ(r.status, 1);
    // The expected message names the daemon's own binary path and the directory already mounted by
    // the fixture.
    EXPECT_EQ(r.err, std::string("MOUNTPOINT: ") + TOVFS2_BIN + " is already mounted on " +
                         fixture.path() + "\n");
}

// A daemon mounted on a fresh directory; whatever happens, the destructor
// removes the mount and kills the process if it still runs.
class MountedDaemon {
  public:
    // Started with -f so the spawned pid is the daemon itself and its wait status shows how the
    // loop ended; credentials come from the emulator's options.
    MountedDaemon(const test::EmulatorProcess& emu, const std::string& bucket) {
        fs::create_directory(_mnt);
        const auto& eo = emu.options();
        _pid = spawn_tovfs2({bucket, _mnt.string(), "-f", "-o",
                             "endpoint=" + emu.url() + ",ak=" + eo.ak + ",sk=" + eo.sk +
                                 ",logfile=" + (_dir / "fs.log").string()},
                            _dir.path());
    }
    // Tries fusermount3 first and falls back to a lazy umount; then waits up to 5 s, killing the
    // daemon after that unless wait_exit already collected it.
    ~MountedDaemon() {
        if (in_mountinfo(_mnt.string()) &&
            std::system(("fusermount3 -u '" + _mnt.string() + "' 2>/dev/null").c_str()) != 0) {
            (void)std::system(("umount -l '" + _mnt.string() + "'").c_str());
        }
        if (_pid > 0) wait_for(_pid, std::chrono::seconds(5));
    }
    // True once the root answers with the daemon's root inode.
    bool wait_mounted() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st;
            // Besides the mount table entry, the root must report inode 1, so a stat that still
            // hits the bare directory does not count as mounted.
            if (in_mountinfo(_mnt.string()) && stat(_mnt.c_str(), &st) == 0 && st.st_ino == 1) {
                return true;
            }
            // A nonzero result means the daemon has already ended, so waiting on stops early with
            // false.
            if (waitpid(_pid, nullptr, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Waits for the process to end and returns its wait status.
    int wait_exit() {
        int wstatus = wait_for(_pid, std::chrono::seconds(15));
        // Clearing the pid keeps the destructor from waiting on a process already reaped.
        _pid = -1;
        return wstatus;
    }
    pid_t pid() const { return _pid; }
    std::string mnt() const { return _mnt.string(); }
    std::string err() const { return read_file(_dir / "stderr"); }

  private:
    TempDir _dir{"cli-daemon"};
    fs::path _mnt = _dir / "mnt";
    pid_t _pid = -1;
};

TEST(CliLifecycleTest, ExitStatusFollowsHowTheLoopEnded) {
    test::EmulatorProcess emu;
    ASSERT_TRUE(emu.ok()) << emu.error();
    struct Case {
        const char* how;
        int signo;      // 0: the user unmounts
        int exit_code;  // -1: ends by the signal itself
    };
    // A user unmount exits 0, SIGTERM makes the daemon exit with status 1, and SIGSEGV ends it by
    // the signal itself.
    const Case cases[] = {{"unmount", 0, 0}, {"SIGTERM", SIGTERM, 1}, {"SIGSEGV", SIGSEGV, -1}};
    for (const Case& tc : cases) {
        // A fresh daemon and mount point per case; the destructor at the end of each iteration
        // removes any mount that remains.
        MountedDaemon d(emu, emu.options().buckets.front());
        ASSERT_TRUE(d.wait_mounted()) << tc.how << ": " << d.err();
        if (tc.signo == 0) {
            ASSERT_EQ(std::system(("fusermount3 -u '" + d.mnt() + "'").c_str()), 0);
        } else {
            ASSERT_EQ(kill(d.pid(), tc.signo), 0);
        }
        int wstatus = d.wait_exit();
        if (tc.exit_code >= 0) {
            ASSERT_TRUE(WIFEXITED(wstatus)) << tc.how;
            EXPECT_EQ(WEXITSTATUS(wstatus), tc.exit_code) << tc.how;
            EXPECT_FALSE(in_mountinfo(d.mnt())) << tc.how;
        } else {
            ASSERT_TRUE(WIFSIGNALED(wstatus)) << tc.how;
            EXPECT_EQ(WTERMSIG(wstatus), tc.signo);
            // For SIGSEGV on Linux this expects "received signal 11(Segmentation fault)" followed
            // by a "Stack trace..." line.
            std::string want = fmt::format("received signal {}({})\nStack trace...\n", tc.signo,
                                           strsignal(tc.signo));
            EXPECT_NE(d.err().find(want), std::string::npos) << d.err();
        }
    }
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
