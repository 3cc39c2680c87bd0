// flock(2) between two processes on one mount: exclusive excludes, shared coexists,
// non-blocking requests are refused with EWOULDBLOCK, and unlocking or closing lets a
// blocked process in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/mount_fixture.h"
#include "support/unique_fd.h"

namespace zarvo::tov::test {
namespace {

// Exit statuses of the child that asks for a lock.
constexpr int kLocked = 0;
constexpr int kWouldBlock = 1;
constexpr int kOtherError = 2;
constexpr int kOpenFailed = 3;

// A second process that opens `path` (its own open file, so its own lock owner) and asks
// for `op`. Killed in the destructor if it is still running.
class LockingChild {
  public:
    LockingChild(const std::string& path, int op) {
        _pid = ::fork();
        if (_pid == 0) {
            // Inherited descriptors would keep the parent's open files (and their locks) alive.
            ::close_range(3, ~0U, 0);
            int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) ::_exit(kOpenFailed);
            if (::flock(fd, op) == 0) ::_exit(kLocked);
            ::_exit(errno == EWOULDBLOCK ? kWouldBlock : kOtherError);
        }
    }
    // A child stuck in a request the daemon never answers cannot die before the daemon does;
    // it is then left to end with the mount.
    ~LockingChild() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            wait_exit(std::chrono::seconds(2));
        }
    }
    LockingChild(const LockingChild&) = delete;
    LockingChild& operator=(const LockingChild&) = delete;

    bool started() const { return _pid > 0; }
    // The child's exit status once it ended within `timeout`; -1 while it still runs.
    int wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    pid_t _pid = -1;
};

class FlockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
        ASSERT_TRUE(fx.put("lockfile", "data"));
        ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
        path = fx.path("lockfile");
    }

    MountFixture fx;
    std::string path;
};

TEST_F(FlockTest, NonBlockingRequestAgainstHeldLock) {
    struct {
        const char* name;
        int held;
        int asked;
        int expect;
    } cases[] = {
        {"exclusive excludes exclusive", LOCK_EX, LOCK_EX | LOCK_NB, kWouldBlock},
        {"exclusive excludes shared", LOCK_EX, LOCK_SH | LOCK_NB, kWouldBlock},
        {"shared excludes exclusive", LOCK_SH, LOCK_EX | LOCK_NB, kWouldBlock},
        {"shared coexists with shared", LOCK_SH, LOCK_SH | LOCK_NB, kLocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd(::open(path.c_str(), O_RDONLY));
        ASSERT_TRUE(fd.ok()) << std::strerror(errno);
        ASSERT_EQ(::flock(fd.get(), c.held), 0) << std::strerror(errno);
        LockingChild child(path, c.asked);
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait_exit(std::chrono::seconds(10)), c.expect);
    }
    // The locks were decided by the daemon, not only inside the kernel.
    EXPECT_NE(fx.log_text().find("try flock: key=lockfile"), std::string::npos);
}

TEST_F(FlockTest, BlockedLockerGetsInWhenHolderLetsGo) {
    struct {
        const char* name;
        bool by_close;  // else LOCK_UN with the file still open
    } cases[] = {{"close", true}, {"LOCK_UN", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd(::open(path.c_str(), O_RDONLY));
        ASSERT_TRUE(fd.ok()) << std::strerror(errno);
        ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0) << std::strerror(errno);
        LockingChild child(path, LOCK_EX);
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait_exit(std::chrono::milliseconds(500)), -1) << "got the lock early";
        if (c.by_close) {
            ASSERT_EQ(fd.reset(), 0);
        } else {
            ASSERT_EQ(::flock(fd.get(), LOCK_UN), 0);
        }
        EXPECT_EQ(child.wait_exit(std::chrono::seconds(10)), kLocked);
    }
}

}  // namespace
}  // namespace zarvo::tov::test
