// End-to-end fixture: an emulator with a filled bucket and the tovfs2 daemon mounted on a
// temporary directory in the foreground. Used from the test's main thread; the destructor always
// unmounts (fusermount3 -u, else umount -l) and kills the daemon it started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/emulator_process.h"
#include "support/temp_dir.h"

namespace zarvo::tov::sdk {
class Client;
}

namespace zarvo::tov::test {

// Whether MNT is a mount point in /proc/self/mountinfo.
bool in_mountinfo(const std::string& mnt);

// Makes the kernel forget every dentry and inode that nobody holds (echo 2 >
// /proc/sys/vm/drop_caches, as root), pages and all: what a later call costs is then the
// daemon's own caching. False when the file cannot be written.
bool forget_unused_inodes();

class MountFixture {
  public:
    explicit MountFixture(EmulatorOptions emulator = {});
    ~MountFixture();
    MountFixture(const MountFixture&) = delete;
    MountFixture& operator=(const MountFixture&) = delete;

    EmulatorProcess& emulator() { return *_emulator; }
    // The first bucket of the emulator, without its ":type" suffix.
    std::string bucket() const;

    // Writes an object through the client library; an empty bucket means the first one.
    bool put(const std::string& key, const std::string& data = "",
             const std::map<std::string, std::string>& user_meta = {},
             const std::string& bucket = "");

    // Mounts `bucket_arg` (BUCKET or BUCKET/PREFIX) with the store options plus `options` (each
    // one -o item) and waits until the mount answers. False when the daemon exited or the
    // mount did not come up; the exit status and standard error are then available.
    bool mount(const std::string& bucket_arg, const std::vector<std::string>& options = {});
    // Runs the daemon for a mount that is expected to fail; returns its exit status (-1 when it
    // was still running after the timeout and had to be killed).
    int run_to_exit(const std::string& bucket_arg, const std::vector<std::string>& options = {},
                    int timeout_ms = 15000);
    void unmount();
    // Access keys the daemon is started with; the emulator's own by default.
    void set_keys(const std::string& ak, const std::string& sk);
    // Whether the daemon gets -f (the default); without it the daemon goes to the background,
    // and mount() waits for the mount rather than for the process it started.
    void set_foreground(bool foreground) { _foreground = foreground; }
    // Whether the daemon gets a log file (the default, read by log_text()).
    void set_log_file(bool log_file) { _log_file = log_file; }
    // Whether the last run_to_exit found the mount point still mounted once the daemon had
    // exited (a dead mount left behind).
    bool left_mounted() const { return _left_mounted; }

    // The mount point, or a path below it.
    std::string path(const std::string& rel = "") const;
    const std::string& daemon_stderr();
    std::string log_text() const;
    // Runs a shell command with the mount point as working directory; returns its standard
    // output, and its exit status through *status.
    std::string sh(const std::string& command, int* status = nullptr) const;

    // Request counts of the emulator since the last reset, by operation name.
    std::uint64_t count(const std::string& op);

  private:
    bool start_daemon(const std::string& bucket_arg, const std::vector<std::string>& options);
    // Reaps the daemon when it has exited; true while it runs.
    bool daemon_running();
    void kill_daemon();

    std::unique_ptr<EmulatorProcess> _emulator;
    std::unique_ptr<sdk::Client> _client;
    TempDir _dir{"tovfs2-mount"};
    std::string _mnt;
    std::string _ak;
    std::string _sk;
    pid_t _daemon = -1;
    int _exit_status = -1;
    bool _mounted = false;
    bool _foreground = true;
    bool _log_file = true;
    bool _left_mounted = false;
    std::string _stderr;
};

}  // namespace zarvo::tov::test
