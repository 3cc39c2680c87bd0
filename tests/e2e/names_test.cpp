// Namespace operations through a mounted bucket: mkdir, create, unlink, rmdir and rename, what
// each leaves in the store, the refusals (RENAME_EXCHANGE, a directory moved into itself) and the
// EROFS answers of a read-only mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mount_fixture.h"
#include "support/store_objects.h"

namespace zarvo::tov::test {
namespace {

class NamesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    // Objects are put before mounting, so that no lookup of the daemon has seen them missing.
    void put_all(const std::map<std::string, std::string>& objects) {
        for (const auto& [key, data] : objects) ASSERT_TRUE(fx.put(key, data)) << key;
    }
    void mount(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(fx.mount(fx.bucket(), options)) << fx.daemon_stderr();
    }
    std::optional<std::string> object(const std::string& key) {
        return get_object(fx.emulator(), fx.bucket(), key);
    }
    // A file closed without writes is stored by the release the kernel sends just after
    // close(2) returns: wait a little for it.
    std::optional<std::string> object_soon(const std::string& key) {
        for (int i = 0; i < 100; ++i) {
            if (auto data = object(key)) return data;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    // errno of a failed call, 0 for success.
    static int err_of(int rc) { return rc == 0 ? 0 : errno; }
    int exists_err(const std::string& rel) {
        struct stat st {};
        return err_of(::lstat(fx.path(rel).c_str(), &st));
    }

    MountFixture fx;
};

TEST_F(NamesTest, MkdirWritesAMarkerAndRefusesAnExistingName) {
    put_all({{"old/", ""}});
    mount();
    ASSERT_EQ(err_of(::mkdir(fx.path("new").c_str(), 0750)), 0);
    EXPECT_EQ(object("new/"), std::optional<std::string>(""));
    struct stat st {};
    ASSERT_EQ(::stat(fx.path("new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    ASSERT_TRUE(fx.emulator().reset_stats());
    for (const char* name : {"new", "old"}) {
        EXPECT_EQ(err_of(::mkdir(fx.path(name).c_str(), 0750)), EEXIST) << name;
    }
    EXPECT_EQ(fx.count("PutObject"), 0u);
}

TEST_F(NamesTest, Rmdir) {
    put_all({{"full/", ""}, {"full/a", "x"}, {"afile", "x"}, {"empty/", ""}, {"gone/", ""}});
    mount();
    // Seen once, then deleted behind the daemon's back: the kernel still sends the rmdir.
    ASSERT_EQ(exists_err("gone"), 0);
    ASSERT_TRUE(delete_object(fx.emulator(), fx.bucket(), "gone/"));
    struct Case {
        const char* name;
        int want;
        const char* object_after;  // key whose presence is checked afterwards
        bool present_after;
    } cases[] = {
        {"full", ENOTEMPTY, "full/a", true}, {"afile", ENOTDIR, "afile", true},
        {"empty", 0, "empty/", false},       {"gone", 0, "gone/", false},
        {"never", ENOENT, "never/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err_of(::rmdir(fx.path(c.name).c_str())), c.want) << c.name;
        EXPECT_EQ(object(c.object_after).has_value(), c.present_after) << c.name;
    }
    EXPECT_EQ(exists_err("empty"), ENOENT);
}

TEST_F(NamesTest, Unlink) {
    put_all({{"dir/f", "data"}, {"dir/stale", "data"}, {"dir/keep", "data"}});
    mount();
    ASSERT_EQ(exists_err("dir/stale"), 0);
    ASSERT_TRUE(delete_object(fx.emulator(), fx.bucket(), "dir/stale"));
    struct Case {
        const char* name;
        int want;
    } cases[] = {
        {"dir/f", 0},
        {"dir/stale", 0},       // cached, object already gone: done
        {"dir/never", ENOENT},  // the kernel's own lookup answers
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err_of(::unlink(fx.path(c.name).c_str())), c.want) << c.name;
        EXPECT_FALSE(object(c.name).has_value()) << c.name;
        EXPECT_EQ(exists_err(c.name), ENOENT) << c.name;
    }
    EXPECT_EQ(object("dir/keep"), std::optional<std::string>("data"));
}

TEST_F(NamesTest, RenameFileMovesTheObject) {
    put_all({{"r1/", ""},
             {"r2/", ""},
             {"r1/a", "content a"},
             {"r1/c", "content c"},
             {"r1/d", "content d"},
             {"r1/e", "old e"}});
    mount();
    struct Case {
        const char* what;
        const char* src;
        const char* dst;
        const char* content;
    } cases[] = {
        {"same directory", "r1/a", "r1/b", "content a"},
        {"across directories", "r1/c", "r2/c", "content c"},
        {"onto an existing file", "r1/d", "r1/e", "content d"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(err_of(::rename(fx.path(c.src).c_str(), fx.path(c.dst).c_str())), 0) << c.what;
        EXPECT_FALSE(object(c.src).has_value()) << c.what;
        EXPECT_EQ(object(c.dst), std::optional<std::string>(c.content)) << c.what;
        EXPECT_EQ(exists_err(c.src), ENOENT) << c.what;
        struct stat st {};
        ASSERT_EQ(::stat(fx.path(c.dst).c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_size, static_cast<off_t>(strlen(c.content))) << c.what;
    }
}

TEST_F(NamesTest, RenameRefusals) {
    put_all({{"a/", ""}, {"a/b/", ""}, {"a/b/f", "in b"}, {"x", "x data"}, {"y", "y data"}});
    mount();
    const std::string dir = fx.path("a/b");
    const std::string x = fx.path("x");
    const std::string y = fx.path("y");
    struct Case {
        const char* what;
        std::function<int()> call;
        int want;
    } cases[] = {
        {"directory into itself", [&] { return ::rename(dir.c_str(), (dir + "/c").c_str()); },
         EINVAL},
        // Would silently become a plain rename that overwrites y.
        {"RENAME_EXCHANGE",
         [&] { return ::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE); },
         EINVAL},
        {"onto an open file", [&] { return ::rename(x.c_str(), y.c_str()); }, EBUSY},
        {"onto itself", [&] { return ::rename(x.c_str(), x.c_str()); }, 0},
        {"missing source", [&] { return ::rename(fx.path("nope").c_str(), y.c_str()); }, ENOENT},
    };
    const int open_y = ::open(y.c_str(), O_RDONLY);
    ASSERT_GE(open_y, 0) << strerror(errno);
    ASSERT_TRUE(fx.emulator().reset_stats());
    for (const auto& c : cases) EXPECT_EQ(err_of(c.call()), c.want) << c.what;
    EXPECT_EQ(fx.count("RenameObject"), 0u);
    EXPECT_EQ(::close(open_y), 0);
    EXPECT_EQ(object("a/b/f"), std::optional<std::string>("in b"));
    EXPECT_EQ(object("x"), std::optional<std::string>("x data"));
    EXPECT_EQ(object("y"), std::optional<std::string>("y data"));

    // The refusals did not switch off flagged renames for the mount.
    ASSERT_EQ(
        err_of(::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, fx.path("z").c_str(), RENAME_NOREPLACE)),
        0);
    EXPECT_EQ(object("z"), std::optional<std::string>("x data"));
}

// A file its program has closed is no rename target to refuse, though the kernel's release
// comes after close(2) returns; and the release storing it does not land on the moved object.
TEST_F(NamesTest, RenameOntoAFileJustClosedReplacesIt) {
    mount();
    const std::string target = fx.path("target");
    for (int round = 0; round < 10; ++round) {
        const std::string src = fx.path("src");
        const std::string content = "round " + std::to_string(round);
        int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ASSERT_EQ(::close(fd), 0);
        // Created and closed without writes: its release stores an empty object, slowly.
        ::unlink(target.c_str());
        fd = ::open(target.c_str(), O_RDONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"PutObject","delay_ms":100})"));
        ASSERT_EQ(::close(fd), 0);
        ASSERT_EQ(err_of(::rename(src.c_str(), target.c_str())), 0) << "round " << round;
        ASSERT_TRUE(fx.emulator().clear_faults());
        EXPECT_EQ(object("target"), std::optional<std::string>(content)) << "round " << round;
        if (HasFailure()) break;
    }
    // Remounted, the store's last word stands.
    fx.unmount();
    EXPECT_EQ(object("target"), std::optional<std::string>("round 9"));
}

// A removal (unlink, rmdir, rm -rf, a rename onto the name) that comes while the close of the
// file is still storing it waits for that upload and then removes what it stored: the upload is
// held up by the store, and nothing the removal reported done comes back afterwards.
class RemovalDuringAnUploadTest : public ::testing::TestWithParam<const char*> {
  protected:
    RemovalDuringAnUploadTest() : fx(options()) {}
    static EmulatorOptions options() {
        EmulatorOptions o;
        o.buckets = {std::string("removal-bucket:") + GetParam()};
        return o;
    }
    void SetUp() override {
        ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error();
        ASSERT_TRUE(fx.mount(fx.bucket())) << fx.daemon_stderr();
    }
    // Runs `writer` (a command whose close(2) uploads) on a thread, waits until the store has
    // its first request of kind `op`, which `fault` holds up, runs `removal` meanwhile, and
    // waits until anything late would have landed.
    void remove_during_upload(const std::string& writer, const char* op, const std::string& fault,
                              const std::string& removal) {
        ASSERT_TRUE(fx.emulator().reset_stats());
        ASSERT_TRUE(fx.emulator().set_faults(fault));
        int writer_status = -1;
        std::thread upload([&] { fx.sh(writer, &writer_status); });
        for (int i = 0; i < 1000 && fx.count(op) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(fx.count(op), 0u) << writer;
        int status = -1;
        const std::string out = fx.sh(removal + " 2>&1", &status);
        upload.join();
        ASSERT_TRUE(fx.emulator().clear_faults());
        EXPECT_EQ(status, 0) << removal << ": " << out;
        EXPECT_EQ(writer_status, 0) << writer;
        // Late uploads would have landed by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    std::vector<std::string> keys_below(const std::string& prefix) {
        auto keys = list_keys(fx.emulator(), fx.bucket(), prefix);
        return keys ? *keys : std::vector<std::string>{"<listing failed>"};
    }

    MountFixture fx;
};

// Three dd writers edit a 25 MiB file (a memory image stored as a multipart upload at the
// close of the last one); rm -rf of its directory comes while that upload is out.
TEST_P(RemovalDuringAnUploadTest, RmRfDuringTheLastWritersUploadLeavesNothing) {
    int status = -1;
    fx.sh("mkdir d && head -c 26214400 /dev/zero > d/f && "
          "for n in 1 2; do dd if=/dev/urandom of=d/f bs=1M count=1 seek=$n conv=notrunc "
          "status=none || exit 1; done",
          &status);
    ASSERT_EQ(status, 0);
    // The parts are answered late: the completion that stores the file comes after them.
    remove_during_upload("dd if=/dev/urandom of=d/f bs=1M count=1 seek=3 conv=notrunc status=none",
                         "UploadPart", R"({"op":"UploadPart","delay_ms":1500})", "rm -rf d");
    EXPECT_EQ(keys_below("d"), std::vector<std::string>{});
    EXPECT_EQ(fx.sh("ls"), "");
}

struct RemovalCase {
    const char* what;
    const char* setup;    // run before, with the store answering at once
    const char* writer;   // its close(2) stores a small file with one PUT
    const char* removal;  // comes while that PUT is out
    const char* ls_after;
    std::map<std::string, std::string> stored_after;  // every key below "d" afterwards
};

// The same for the small file of one PUT and each kind of removal.
TEST_P(RemovalDuringAnUploadTest, RemovalDuringAPutLeavesWhatItSaid) {
    const RemovalCase cases[] = {
        {"unlink", "mkdir d && echo old > d/f", "echo new > d/f", "rm d/f", "d\n", {{"d/", ""}}},
        {"rm -rf", "mkdir d && echo old > d/f", "echo new > d/f", "rm -rf d", "", {}},
        {"a rename onto it",
         "mkdir d && echo old > d/f && echo moved > d/g",
         "echo new > d/f",
         "mv d/g d/f",
         "d\n",
         {{"d/", ""}, {"d/f", "moved\n"}}},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        fx.sh(std::string("rm -rf d; ") + c.setup, &status);
        ASSERT_EQ(status, 0);
        // The first attempt is refused late: the PUT that stores the file is the repeat.
        remove_during_upload(c.writer, "PutObject",
                             R"({"op":"PutObject","status":503,"delay_ms":1500,"count":1})",
                             c.removal);
        std::map<std::string, std::string> stored;
        for (const std::string& key : keys_below("d")) {
            stored[key] = get_object(fx.emulator(), fx.bucket(), key).value_or("<unreadable>");
        }
        EXPECT_EQ(stored, c.stored_after);
        EXPECT_EQ(fx.sh("ls"), c.ls_after);
    }
}

INSTANTIATE_TEST_SUITE_P(Buckets, RemovalDuringAnUploadTest, ::testing::Values("flat", "hierarchy"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(NamesTest, CreateWithExclusiveFlagOfAnExistingNameFails) {
    put_all({{"taken", "data"}, {"takendir/", ""}});
    mount();
    for (const char* name : {"taken", "takendir"}) {
        errno = 0;
        EXPECT_EQ(::open(fx.path(name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -1) << name;
        EXPECT_EQ(errno, EEXIST) << name;
    }
    EXPECT_EQ(object("taken"), std::optional<std::string>("data"));
}

TEST_F(NamesTest, NewFileWithoutWritesBecomesAnEmptyObject) {
    put_all({{"t/", ""}});
    mount();
    EXPECT_EQ(fx.sh("touch t/touched; echo $?"), "0\n");
    EXPECT_EQ(object_soon("t/touched"), std::optional<std::string>(""));

    int fd = ::open(fx.path("t/created").c_str(), O_CREAT | O_WRONLY, 0640);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_FALSE(object("t/created").has_value());  // written at close
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(object_soon("t/created"), std::optional<std::string>(""));
    struct stat st {};
    ASSERT_EQ(::stat(fx.path("t/created").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
}

// append_mode decides which new files are appendable objects: those are created in the store
// at once, empty, by an append request; any other new file becomes an object at its close.
TEST_F(NamesTest, AppendModeDecidesWhichNewFilesAreAppendable) {
    struct Case {
        const char* mode;
        const char* name;
        int flags;
        bool appendable;
    } cases[] = {
        {"auto", "appended", O_CREAT | O_WRONLY | O_APPEND, true},
        {"auto", "plain", O_CREAT | O_WRONLY, false},
        {"force", "forced", O_CREAT | O_WRONLY, true},
    };
    std::string mounted;
    for (const auto& c : cases) {
        if (mounted != c.mode) {
            if (!mounted.empty()) fx.unmount();
            mount({std::string("append_mode=") + c.mode});
            mounted = c.mode;
        }
        ASSERT_TRUE(fx.emulator().reset_stats());
        int fd = ::open(fx.path(c.name).c_str(), c.flags, 0644);
        ASSERT_GE(fd, 0) << c.name << " " << std::strerror(errno);
        EXPECT_EQ(fx.count("AppendObject"), c.appendable ? 1u : 0u) << c.name;
        EXPECT_EQ(object(c.name).has_value(), c.appendable) << c.name;
        EXPECT_EQ(::close(fd), 0) << c.name;
        EXPECT_EQ(object_soon(c.name), std::string()) << c.name;
    }
}

TEST_F(NamesTest, ReadOnlyMountRefusesEveryNamespaceChange) {
    put_all({{"d/", ""}, {"d/f", "data"}, {"e/", ""}});
    mount({"ro"});
    const std::string f = fx.path("d/f");
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"mkdir", [&] { return ::mkdir(fx.path("d/new").c_str(), 0755); }},
        {"create",
         [&] {
             int fd = ::open(fx.path("d/new").c_str(), O_CREAT | O_WRONLY, 0644);
             if (fd >= 0) ::close(fd);
             return fd >= 0 ? 0 : -1;
         }},
        {"unlink", [&] { return ::unlink(f.c_str()); }},
        {"rmdir", [&] { return ::rmdir(fx.path("e").c_str()); }},
        {"rename", [&] { return ::rename(f.c_str(), fx.path("d/g").c_str()); }},
    };
    for (const auto& c : cases) EXPECT_EQ(err_of(c.call()), EROFS) << c.what;
    EXPECT_EQ(object("d/f"), std::optional<std::string>("data"));
    EXPECT_TRUE(object("e/").has_value());
    EXPECT_FALSE(object("d/new").has_value());
    EXPECT_FALSE(object("d/new/").has_value());
    EXPECT_FALSE(object("d/g").has_value());
}

// What the store has nothing to hold is refused before anything is stored: symbolic links,
// FIFOs, sockets and regular files made by mknod (ENOSYS), hard links (EPERM).
TEST_F(NamesTest, NodesTheStoreCannotHoldAreRefused) {
    put_all({{"target", "t"}});
    mount();
    const std::string dir = fx.path();
    struct Case {
        const char* name;
        std::function<int()> make;
        int err;
    };
    const std::vector<Case> cases = {
        {"symlink", [&] { return ::symlink("target", (dir + "/l").c_str()); }, ENOSYS},
        {"fifo", [&] { return ::mkfifo((dir + "/p").c_str(), 0644); }, ENOSYS},
        {"mknod regular", [&] { return ::mknod((dir + "/r").c_str(), S_IFREG | 0644, 0); },
         ENOSYS},
        {"mknod socket", [&] { return ::mknod((dir + "/s").c_str(), S_IFSOCK | 0644, 0); },
         ENOSYS},
        {"hard link", [&] { return ::link((dir + "/target").c_str(), (dir + "/h").c_str()); },
         EPERM},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(c.make(), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    EXPECT_EQ(fx.sh("ls"), "target\n");
    EXPECT_EQ(list_keys(fx.emulator(), fx.bucket(), ""), std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace zarvo::tov::test
