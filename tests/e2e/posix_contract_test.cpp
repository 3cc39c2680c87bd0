// What ordinary programs rely on from a filesystem, through the mount: a directory rename never
// merges into a non-empty directory, modes and owners given at creation are kept, other users
// are held to them on a shared mount, an unlinked file stays usable through its open
// descriptors, and names are limited as statfs says.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/mount_fixture.h"
#include "support/store_objects.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace zarvo::tov::test {
namespace {

// The user the permission tests act as.
constexpr uid_t kOther = 65534;

std::optional<struct stat> stat_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

class PosixContractTest : public ::testing::TestWithParam<const char*> {
  protected:
    PosixContractTest() : fx(options()) {}

    static EmulatorOptions options() {
        EmulatorOptions o;
        o.buckets = {std::string("posix-bucket:") + GetParam()};
        return o;
    }

    void SetUp() override {
        ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
        ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    }

    std::optional<std::string> stored(const std::string& key) {
        return get_object(fx.emulator(), fx.bucket(), key);
    }
    std::string meta(const std::string& key, const std::string& name) {
        auto m = head_user_meta(fx.emulator(), fx.bucket(), key);
        if (!m) return "<absent>";
        auto it = m->find(name);
        return it == m->end() ? "<none>" : it->second;
    }

    MountFixture fx;
};

// rename(2) of a directory onto a non-empty directory fails with ENOTEMPTY and moves nothing;
// onto an empty one, or onto a missing name, it works.
TEST_P(PosixContractTest, DirectoryRenameNeverMergesIntoANonEmptyDirectory) {
    int status = -1;
    fx.sh("mkdir src dst && echo new > src/x && echo OLD > dst/x && echo keep > dst/z", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(fx.emulator().reset_stats());
    errno = 0;
    EXPECT_EQ(::rename(fx.path("src").c_str(), fx.path("dst").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(fx.count("RenameObject"), 0u);
    EXPECT_LE(fx.count("ListObjects"), 1u);
    fx.sh("mv -T src dst 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(stored("dst/x"), "OLD\n");
    EXPECT_EQ(stored("dst/z"), "keep\n");
    EXPECT_EQ(stored("src/x"), "new\n");
    EXPECT_EQ(fx.sh("cat dst/x src/x"), "OLD\nnew\n");

    // Onto an empty directory, and onto a new name.
    fx.sh("mkdir empty && mv -T src empty && mv dst moved", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stored("empty/x"), "new\n");
    EXPECT_EQ(stored("moved/x"), "OLD\n");
    EXPECT_EQ(fx.sh("ls src dst 2>&1 | grep -c 'No such file'"), "2\n");
}

// Modes and owners given at creation are stored with the object (files, directories,
// appendable objects, files stored in parts) and read back, also by a new mount.
TEST_P(PosixContractTest, ModesAndOwnersGivenAtCreationAreKept) {
    fx.unmount();
    ASSERT_TRUE(fx.mount(fx.bucket(), {"allow_other", "append_mode=auto"})) << fx.daemon_stderr();
    int status = -1;
    fx.sh("mkdir -m 0777 pub && mkdir -m 0750 d && chmod 0777 pub", &status);
    ASSERT_EQ(status, 0);
    {
        UniqueFd fd(::open(fx.path("f").c_str(), O_CREAT | O_WRONLY, 0640));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::write(fd.get(), "x", 1), 1);
    }
    // Another user creates a file, a directory and a log in a directory open to all.
    fx.sh(
        "setpriv --reuid=1234 --regid=2345 --clear-groups sh -c "
        "'umask 022; echo hi > pub/theirs && mkdir pub/sub && echo l >> pub/log && "
        "head -c 20971520 /dev/zero > pub/big'",
        &status);
    ASSERT_EQ(status, 0);

    struct Case {
        const char* path;
        const char* key;  // the object that carries the metadata
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    const Case cases[] = {
        {"d", "d/", S_IFDIR | 0750, 0, 0},
        {"f", "f", S_IFREG | 0640, 0, 0},
        {"pub/theirs", "pub/theirs", S_IFREG | 0644, 1234, 2345},
        {"pub/sub", "pub/sub/", S_IFDIR | 0755, 1234, 2345},
        {"pub/log", "pub/log", S_IFREG | 0644, 1234, 2345},
        {"pub/big", "pub/big", S_IFREG | 0644, 1234, 2345},  // stored in parts
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (round ? " after remount" : ""));
            auto st = stat_of(fx.path(c.path));
            ASSERT_TRUE(st);
            EXPECT_EQ(st->st_mode, c.mode) << std::oct << st->st_mode;
            EXPECT_EQ(st->st_uid, c.uid);
            EXPECT_EQ(st->st_gid, c.gid);
            EXPECT_EQ(meta(c.key, "tovfs-mode"), std::to_string(c.mode));
            EXPECT_EQ(meta(c.key, "tovfs-uid"), std::to_string(c.uid));
        }
        fx.unmount();
        ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    }
    // A rewrite keeps the mode and owner of the file it replaces.
    fx.sh("echo again > f", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stat_of(fx.path("f"))->st_mode, static_cast<mode_t>(S_IFREG | 0640));
    EXPECT_EQ(meta("f", "tovfs-mode"), std::to_string(S_IFREG | 0640));

    // The uid, gid and umask options apply to what is created.
    fx.unmount();
    ASSERT_TRUE(fx.mount(fx.bucket(), {"uid=4321", "gid=4322", "umask=027"})) << fx.daemon_stderr();
    fx.sh("touch g && mkdir h", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(meta("g", "tovfs-uid"), "4321");
    EXPECT_EQ(meta("g", "tovfs-gid"), "4322");
    EXPECT_EQ(meta("g", "tovfs-mode"), std::to_string(S_IFREG | 0640));
    EXPECT_EQ(meta("h/", "tovfs-mode"), std::to_string(S_IFDIR | 0750));
    EXPECT_EQ(stat_of(fx.path("h"))->st_uid, 4321u);
}

// On a mount shared with other users (allow_other) the kernel checks the stored modes and
// owners: user 65534 reads a 0644 file of root's but cannot write or delete it, cannot list a
// 0700 directory, and creates (and owns) files in a 0777 one.
TEST_P(PosixContractTest, OtherUsersAreHeldToTheStoredModes) {
    fx.unmount();
    ASSERT_TRUE(fx.mount(fx.bucket(), {"allow_other"})) << fx.daemon_stderr();
    int status = -1;
    fx.sh(
        "umask 022 && echo root-data > rootfile && mkdir -m 0700 private && "
        "echo secret > private/s && (umask 0; mkdir shared)",
        &status);
    ASSERT_EQ(status, 0);
    // Fresh attributes for everything: the checks below must not rely on a lookup made by
    // root, so the listing is the first thing the other user's commands meet.
    fx.unmount();
    ASSERT_TRUE(fx.mount(fx.bucket(), {"allow_other"})) << fx.daemon_stderr();
    const std::string as_other = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c ";
    struct Case {
        const char* what;
        const char* command;
        bool allowed;
    };
    const Case cases[] = {
        {"list the root", "ls -l >/dev/null", true},
        {"read a 0644 file", "cat rootfile >/dev/null", true},
        {"append to it", "ls >/dev/null; echo x >> rootfile", false},
        {"truncate it", "echo x > rootfile", false},
        {"delete it", "rm -f rootfile", false},
        {"rename it", "mv rootfile stolen", false},
        {"list a 0700 dir", "ls private", false},
        {"read inside it", "cat private/s", false},
        {"create in the root", "echo x > mine", false},
        {"create in a 0777 dir", "echo mine > shared/mine && mkdir shared/d", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx.sh(as_other + "'" + c.command + "' 2>/dev/null", &status);
        EXPECT_EQ(status == 0, c.allowed) << c.command;
    }
    EXPECT_EQ(stored("rootfile"), "root-data\n");
    EXPECT_EQ(stored("private/s"), "secret\n");
    EXPECT_FALSE(stored("stolen"));
    EXPECT_FALSE(stored("mine"));
    EXPECT_EQ(stored("shared/mine"), "mine\n");
    EXPECT_EQ(stat_of(fx.path("shared/mine"))->st_uid, kOther);
    EXPECT_EQ(stat_of(fx.path("shared/d"))->st_uid, kOther);
    EXPECT_EQ(meta("shared/mine", "tovfs-uid"), std::to_string(kOther));
}

// A non-trivial POSIX ACL in the kernel's xattr form (user::rw- user:65534:--- group::r--
// mask::r-- other::r--), as setfacl sends it.
std::string acl_denying_other_user() {
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    const uint32_t version = 2;
    const Entry entries[] = {
        {0x01, 6, ~0u}, {0x02, 0, kOther}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 4, ~0u}};
    std::string blob(reinterpret_cast<const char*>(&version), sizeof version);
    blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return blob;
}

// On a mount shared with other users a change of mode or owner is never claimed without effect:
// made on the open descriptor before the close (install -m, cp -p) it is stored with the upload
// and holds at once and after a remount; on a stored file it fails with EPERM (the same value
// succeeds) and the file stays as it was; a directory's is stored in its marker. Times are
// stored with an upload and never refused. An ACL is refused.
TEST_P(PosixContractTest, ModeChangesOnASharedMountAreStoredOrRefused) {
    fx.unmount();
    ASSERT_TRUE(fx.mount(fx.bucket(), {"allow_other"})) << fx.daemon_stderr();
    TempDir local("tovfs2-chmod-src");
    const std::string src = local.str() + "/src";
    int status = -1;
    const std::string theirs = local.str() + "/theirs";
    const std::string big = local.str() + "/big";  // above max_mem_file_size: stored in parts
    fx.sh("umask 022 && printf copied > " + src + " && chmod 0640 " + src +
              " && touch -d @1234567890 " + src + " && printf theirs > " + theirs + " && chown " +
              std::to_string(kOther) + ":" + std::to_string(kOther) + " " + theirs +
              " && chmod 0600 " + theirs + " && head -c 20971520 /dev/zero > " + big +
              " && chmod 0640 " + big + " && touch -d @1234567890 " + big +
              " && echo secret > secret && mkdir d && echo in-d > d/f",
          &status);
    ASSERT_EQ(status, 0);
    struct Command {
        const char* what;
        std::string command;
        bool ok;
    };
    const Command commands[] = {
        {"chmod of a stored file", "chmod 600 secret", false},
        {"chown of a stored file", "chown 1234 secret", false},
        {"chmod to the same mode", "chmod 644 secret", true},
        {"touch of a stored file", "touch -d @1000000000 secret", true},
        {"install -m", "install -m 600 " + src + " installed", true},
        {"cp -p", "cp -p " + src + " copied", true},
        {"cp -p of another user's file", "cp -p " + theirs + " theirs", true},
        {"cp -p of a large file", "cp -p " + big + " big", true},
        {"chmod of a directory", "chmod 700 d", true},
        // The release that stores the new file comes just after close(2): the chmod is after it.
        {"chmod right after touch", "touch touched && chmod 600 touched", false},
    };
    for (const Command& c : commands) {
        fx.sh(c.command + " 2>/dev/null", &status);
        EXPECT_EQ(status == 0, c.ok) << c.what;
    }
    // The change shows at once on the open descriptor, before the close stores it.
    {
        UniqueFd fd(::open(fx.path("fresh").c_str(), O_CREAT | O_WRONLY, 0644));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::write(fd.get(), "fresh", 5), 5);
        ASSERT_EQ(::fchmod(fd.get(), 0600), 0);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1300000000, 0}};
        ASSERT_EQ(::futimens(fd.get(), times), 0);
        struct stat st;
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0600));
        EXPECT_EQ(st.st_mtime, 1300000000);
        EXPECT_EQ(fd.reset(), 0);
    }
    const std::string acl = acl_denying_other_user();
    errno = 0;
    EXPECT_EQ(
        ::setxattr(fx.path("secret").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
        -1);
    EXPECT_EQ(errno, EOPNOTSUPP);

    struct Expect {
        const char* path;
        mode_t mode;
        uid_t uid;
        time_t mtime;  // 0: not checked
        bool other_reads;
    };
    const Expect expects[] = {
        {"secret", S_IFREG | 0644, 0, 0, true},
        {"installed", S_IFREG | 0600, 0, 0, false},
        {"theirs", S_IFREG | 0600, kOther, 0, true},
        {"copied", S_IFREG | 0640, 0, 1234567890, false},
        {"fresh", S_IFREG | 0600, 0, 1300000000, false},
        {"big", S_IFREG | 0640, 0, 1234567890, false},
        {"d", S_IFDIR | 0700, 0, 0, false},
        {"touched", S_IFREG | 0644, 0, 0, true},
    };
    const std::string as_other = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    for (int round = 0; round < 2; ++round) {
        for (const Expect& e : expects) {
            SCOPED_TRACE(std::string(e.path) + (round ? " after remount" : ""));
            auto st = stat_of(fx.path(e.path));
            ASSERT_TRUE(st);
            EXPECT_EQ(st->st_mode, e.mode) << std::oct << st->st_mode;
            EXPECT_EQ(st->st_uid, e.uid);
            if (e.mtime != 0) {
                EXPECT_EQ(st->st_mtime, e.mtime);
            }
            fx.sh(as_other + (S_ISDIR(e.mode) ? "ls " : "cat ") + e.path + " >/dev/null 2>&1",
                  &status);
            EXPECT_EQ(status == 0, e.other_reads);
        }
        fx.unmount();
        ASSERT_TRUE(fx.mount(fx.bucket(), {"allow_other"})) << fx.daemon_stderr();
    }
    EXPECT_EQ(meta("secret", "tovfs-mode"), std::to_string(S_IFREG | 0644));
    EXPECT_EQ(meta("installed", "tovfs-mode"), std::to_string(S_IFREG | 0600));
    EXPECT_EQ(meta("copied", "tovfs-mtime"), "1234567890");
    EXPECT_EQ(meta("d/", "tovfs-mode"), std::to_string(S_IFDIR | 0700));
    EXPECT_EQ(stored("copied"), "copied");
}

// A file unlinked while open: its name is gone at once, its descriptors keep reading and
// writing it, fstat shows no link, close succeeds, and nothing of it stays in the store.
TEST_P(PosixContractTest, UnlinkedOpenFileStaysUsableThroughItsDescriptors) {
    int status = -1;
    EXPECT_EQ(fx.sh("echo hello > f; exec 3< f; rm f; cat <&3; exec 3<&-; ls", &status), "hello\n");
    EXPECT_EQ(status, 0);

    ASSERT_EQ(fx.sh("printf 0123456789 > g && echo ok"), "ok\n");
    UniqueFd fd(::open(fx.path("g").c_str(), O_RDWR));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::unlink(fx.path("g").c_str()), 0);
    EXPECT_FALSE(stat_of(fx.path("g")));
    EXPECT_EQ(::open(fx.path("g").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fx.sh("ls"), "");
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    char buf[16] = {};
    EXPECT_EQ(::pread(fd.get(), buf, 10, 0), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(::pwrite(fd.get(), "AB", 2, 3), 2);
    EXPECT_EQ(::pread(fd.get(), buf, 10, 0), 10);
    EXPECT_EQ(std::string(buf, 10), "012AB56789");

    // A new file takes the name meanwhile; the old descriptor's close leaves it alone.
    ASSERT_EQ(fx.sh("echo new > g && cat g"), "new\n");
    EXPECT_EQ(fd.reset(), 0);
    EXPECT_EQ(stored("g"), "new\n");
    EXPECT_EQ(fx.sh("cat g"), "new\n");

    // A descriptor that has read nothing yet reads from the store: once another file took
    // the name, it gets an error, never that file's bytes.
    ASSERT_EQ(fx.sh("printf 0123456789 > h && echo ok"), "ok\n");
    UniqueFd h(::open(fx.path("h").c_str(), O_RDONLY));
    ASSERT_GE(h.get(), 0);
    ASSERT_EQ(::unlink(fx.path("h").c_str()), 0);
    ASSERT_EQ(fx.sh("echo other > h && echo ok"), "ok\n");
    errno = 0;
    const ssize_t n = ::pread(h.get(), buf, 10, 0);
    if (n >= 0) {
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "0123456789");
    } else {
        EXPECT_TRUE(errno == EIO || errno == ENOENT) << std::strerror(errno);
    }
    EXPECT_EQ(h.reset(), 0);
    EXPECT_EQ(stored("h"), "other\n");

    // A temporary file: created, unlinked at once, used, closed: never stored.
    {
        UniqueFd tmp(::open(fx.path("tmp").c_str(), O_CREAT | O_RDWR | O_EXCL, 0600));
        ASSERT_GE(tmp.get(), 0);
        ASSERT_EQ(::unlink(fx.path("tmp").c_str()), 0);
        ASSERT_EQ(::write(tmp.get(), "scratch", 7), 7);
        EXPECT_EQ(::pread(tmp.get(), buf, 7, 0), 7);
        EXPECT_EQ(std::string(buf, 7), "scratch");
        EXPECT_EQ(tmp.reset(), 0);
    }
    EXPECT_FALSE(stored("tmp"));
    EXPECT_FALSE(stored("f"));
    EXPECT_EQ(fx.sh("ls"), "g\nh\n");
}

// Names: statfs says 255; longer new names and keys beyond the store's 1024 bytes fail with
// ENAMETOOLONG, names that are not UTF-8 with EINVAL. Longer names stored by other clients stay
// listable and readable.
TEST_P(PosixContractTest, NamesAreLimitedAsStatfsSays) {
    const std::string ok255(255, 'n');
    const std::string long256(256, 'n');
    ASSERT_TRUE(fx.put(std::string(300, 'o'), "from elsewhere"));
    UniqueFd fd(::open(fx.path(ok255).c_str(), O_CREAT | O_WRONLY, 0644));
    EXPECT_GE(fd.get(), 0);
    fd.reset();

    struct Case {
        const char* what;
        std::function<int()> call;
        int err;
    };
    // Five directories of 200 bytes: a name of 30 more makes a key above 1024 bytes.
    std::string deep;
    for (char c : {'a', 'b', 'c', 'd', 'e'}) {
        deep += std::string(200, c);
        ASSERT_EQ(::mkdir(fx.path(deep).c_str(), 0755), 0) << deep.size();
        deep += "/";
    }
    const std::string too_deep = deep + std::string(30, 'x');
    const std::string bad_utf8 = "inv-\xc3\x28";
    const Case cases[] = {
        {"create 256", [&] { return ::open(fx.path(long256).c_str(), O_CREAT | O_WRONLY, 0644); },
         ENAMETOOLONG},
        {"mkdir 256", [&] { return ::mkdir(fx.path(long256).c_str(), 0755); }, ENAMETOOLONG},
        {"rename to 256",
         [&] { return ::rename(fx.path(ok255).c_str(), fx.path(long256).c_str()); }, ENAMETOOLONG},
        {"create key > 1024",
         [&] { return ::open(fx.path(too_deep).c_str(), O_CREAT | O_WRONLY, 0644); }, ENAMETOOLONG},
        {"mkdir key > 1024", [&] { return ::mkdir(fx.path(too_deep).c_str(), 0755); },
         ENAMETOOLONG},
        {"create not UTF-8",
         [&] { return ::open(fx.path(bad_utf8).c_str(), O_CREAT | O_WRONLY, 0644); }, EINVAL},
        {"mkdir not UTF-8", [&] { return ::mkdir(fx.path(bad_utf8).c_str(), 0755); }, EINVAL},
        {"rename to not UTF-8",
         [&] { return ::rename(fx.path(ok255).c_str(), fx.path(bad_utf8).c_str()); }, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        const int rc = c.call();
        if (rc >= 0 && std::string(c.what).rfind("create", 0) == 0) ::close(rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_FALSE(stored(long256));
    EXPECT_FALSE(stored(bad_utf8));
    EXPECT_TRUE(stored(ok255));
    EXPECT_EQ(fx.sh("cat " + std::string(300, 'o')), "from elsewhere");
    EXPECT_EQ(fx.sh("ls | awk '{ print length($0) }' | sort -n | tr '\\n' ' '"), "200 255 300 ");
}

INSTANTIATE_TEST_SUITE_P(Buckets, PosixContractTest, ::testing::Values("flat", "hierarchy"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zarvo::tov::test
