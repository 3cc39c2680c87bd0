// Taking the store at its word: a request carried out but answered too late is not reported as
// failed, damaged metadata of other clients' objects does not make them unreadable, and a name
// that is both an object and a directory is listed once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/mount_fixture.h"
#include "support/pattern_data.h"
#include "support/store_objects.h"
#include "support/temp_dir.h"

namespace zarvo::tov::test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class StoreAnswersTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }
    void mount(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(fx.mount(fx.bucket(), options)) << fx.daemon_stderr();
    }

    MountFixture fx;
    TempDir local{"tovfs2-answers-src"};
};

// The completion of a multipart upload and a file rename, each carried out at once but
// answered after the first attempt's timeout: the repeat finds the upload (or the source)
// gone, the daemon finds the outcome in the store, and the command succeeds.
TEST_F(StoreAnswersTest, LateAnswersOfCarriedOutRequestsAreSuccesses) {
    mount({"client_timeout_ms_1st=1000"});
    const std::string src = local.path().string() + "/large";
    {
        FILE* f = std::fopen(src.c_str(), "wb");
        ASSERT_TRUE(f);
        for (std::uint64_t off = 0; off < 40 * kMiB; off += kMiB) {
            const std::string data = pattern_bytes(9, off, kMiB);
            std::fwrite(data.data(), 1, data.size(), f);
        }
        std::fclose(f);
    }
    ASSERT_TRUE(
        fx.emulator().set_faults(R"({"op":"CompleteMultipartUpload","count":1,"delay_ms":2500})"));
    int status = -1;
    std::string out = fx.sh("cp " + src + " large 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(check_store_pattern(fx.emulator(), fx.bucket(), "large", 9, 40 * kMiB), "");
    EXPECT_EQ(fx.count("CompleteMultipartUpload"), 2u);

    ASSERT_TRUE(fx.put("small", "content"));
    ASSERT_EQ(fx.sh("cat small"), "content");
    ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"RenameObject","count":1,"delay_ms":2500})"));
    out = fx.sh("mv small moved 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(fx.sh("cat moved"), "content");
    EXPECT_FALSE(get_object(fx.emulator(), fx.bucket(), "small"));
    EXPECT_EQ(fx.sh("ls"), "large\nmoved\n");
}

// A file rewritten through this mount, then renamed while the rename is carried out at once
// but answered after 7 s: the repeat finds the source gone, and the object at the destination
// is what this mount stored last (not what it had seen before the rewrite), so mv succeeds;
// with the rewrite of the same size or of another.
TEST_F(StoreAnswersTest, LateRenameOfAFileRewrittenHereIsASuccess) {
    mount({"client_timeout_ms_1st=1000"});
    struct {
        const char* name;
        const char* rewrite;
    } cases[] = {{"same-size", "SECOND"}, {"other-size", "the second version"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = std::string(c.name) + ".txt";
        const std::string to = std::string(c.name) + ".moved";
        ASSERT_TRUE(fx.put(from, "first!"));
        ASSERT_EQ(fx.sh("cat " + from), "first!");
        int status = -1;
        fx.sh(std::string("printf '") + c.rewrite + "' > " + from, &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(get_object(fx.emulator(), fx.bucket(), from), std::string(c.rewrite));
        ASSERT_TRUE(
            fx.emulator().set_faults(R"({"op":"RenameObject","count":1,"delay_ms":7000})"));
        const std::string out = fx.sh("mv " + from + " " + to + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_FALSE(get_object(fx.emulator(), fx.bucket(), from));
        EXPECT_EQ(get_object(fx.emulator(), fx.bucket(), to), std::string(c.rewrite));
        EXPECT_EQ(fx.sh("cat " + to), c.rewrite);
    }
}

// Metadata another client wrote that no file can have: the object is shown with the defaults
// of its kind and reads as usual.
TEST_F(StoreAnswersTest, DamagedMetadataFallsBackToDefaults) {
    struct Case {
        const char* key;
        std::map<std::string, std::string> meta;
    };
    const Case cases[] = {
        {"minus-one", {{"tovfs-mode", "-1"}}},
        {"all-ones", {{"tovfs-mode", "4294967295"}}},
        {"letters", {{"tovfs-mode", "abc"}}},
        {"socket", {{"tovfs-mode", "0140644"}}},
        {"far-future", {{"tovfs-mtime", "99999999999999999"}}},
        {"negative-time", {{"tovfs-mtime", "-7"}, {"tovfs-uid", "-1"}}},
    };
    for (const Case& c : cases) ASSERT_TRUE(fx.put(c.key, "data", c.meta)) << c.key;
    ASSERT_TRUE(fx.put("dir-mode-with-content", "data", {{"tovfs-mode", "040755"}}));
    mount();
    const time_t now = ::time(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        struct stat st;
        ASSERT_EQ(::stat(fx.path(c.key).c_str(), &st), 0) << errno;
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0666)) << std::oct << st.st_mode;
        EXPECT_GT(st.st_mtime, now - 600);
        EXPECT_LE(st.st_mtime, now + 600);
        EXPECT_EQ(fx.sh(std::string("cat ") + c.key), "data");
    }
    struct stat st;
    ASSERT_EQ(::stat(fx.path("dir-mode-with-content").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0755));
    EXPECT_EQ(fx.sh("cat dir-mode-with-content"), "data");
    EXPECT_EQ(fx.sh("ls -l | grep -c '?'"), "0\n");
}

// Objects "a" and "a/child": "a" is listed once, as the file a lookup finds.
TEST_F(StoreAnswersTest, NameThatIsBothFileAndDirectoryIsListedOnce) {
    ASSERT_TRUE(fx.put("a", "plain"));
    ASSERT_TRUE(fx.put("a/child", "hidden"));
    ASSERT_TRUE(fx.put("a.txt", "t"));
    mount();
    EXPECT_EQ(fx.sh("ls"), "a\na.txt\n");
    EXPECT_EQ(fx.sh("ls -l | grep -c '^-'"), "2\n");
    EXPECT_EQ(fx.sh("cat a"), "plain");
    EXPECT_EQ(fx.sh("find . -type f | sort"), "./a\n./a.txt\n");
}

// Other clients' plain "mode", "mtime" and "uid" entries are read when no "tovfs-" entry is
// there, and a rewrite through the mount stores the "tovfs-" entries in their place. A
// directory object of older tools, a key without the trailing "/", is an empty file.
TEST_F(StoreAnswersTest, ForeignMetadataIsReadAndReplacedAtTheNextRewrite) {
    ASSERT_TRUE(fx.put("legacy", "old", {{"mode", "0100640"}, {"mtime", "1500000000"},
                                         {"uid", "1234"}}));
    ASSERT_TRUE(fx.put("olddir", ""));
    mount();
    EXPECT_EQ(fx.sh("stat -c '%a %Y %u' legacy"), "640 1500000000 1234\n");
    int status = -1;
    fx.sh("echo new >> legacy", &status);
    ASSERT_EQ(status, 0);
    auto meta = head_user_meta(fx.emulator(), fx.bucket(), "legacy");
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["tovfs-mode"], std::to_string(S_IFREG | 0640));
    EXPECT_EQ((*meta)["tovfs-uid"], "1234");
    EXPECT_EQ(meta->count("mode"), 0u);
    EXPECT_EQ(meta->count("mtime"), 0u);
    EXPECT_EQ(get_object(fx.emulator(), fx.bucket(), "legacy"), "oldnew\n");

    EXPECT_EQ(fx.sh("stat -c '%F %s' olddir"), "regular empty file 0\n");
}

}  // namespace
}  // namespace zarvo::tov::test
