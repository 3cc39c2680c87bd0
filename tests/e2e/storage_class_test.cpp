// The storage class given at mount time reaches every object the mount uploads: a small file
// (one PUT), a file stored as a multipart upload (the class given at initiation) and an
// appendable file (the class of its first append). Without the option the store's default
// applies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/mount_fixture.h"
#include "support/store_objects.h"

namespace zarvo::tov::test {
namespace {

class StorageClassE2eTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    // Writes a small file, a file of several parts and an appended log through the mount and
    // checks the upload counts that show which way each went.
    void write_three_files() {
        ASSERT_TRUE(fx.emulator().reset_stats());
        int status = -1;
        fx.sh("printf small > small", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(fx.count("PutObject"), 1u);

        ASSERT_TRUE(fx.emulator().reset_stats());
        fx.sh("head -c 5242880 /dev/urandom > large", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(fx.count("InitMultipartUpload"), 1u);
        EXPECT_EQ(fx.count("CompleteMultipartUpload"), 1u);
        EXPECT_EQ(fx.count("PutObject"), 0u);

        ASSERT_TRUE(fx.emulator().reset_stats());
        fx.sh("echo one >> log && echo two >> log", &status);
        ASSERT_EQ(status, 0);
        EXPECT_GE(fx.count("AppendObject"), 2u);
        EXPECT_EQ(fx.count("PutObject"), 0u);
        EXPECT_EQ(get_object(fx.emulator(), fx.bucket(), "log"), "one\ntwo\n");
    }

    std::optional<std::string> class_of(const std::string& key) {
        return head_storage_class(fx.emulator(), fx.bucket(), key);
    }

    // Parts of 1 MiB and files above 1 MiB streamed, so a 5 MiB file is a multipart upload.
    const std::vector<std::string> kUploadOptions = {"multipart_size=1M", "max_mem_file_size=1M",
                                                     "append_mode=auto"};
    MountFixture fx;
};

TEST_F(StorageClassE2eTest, EveryUploadCarriesTheMountsClass) {
    std::vector<std::string> options = kUploadOptions;
    options.push_back("storage_class=Standard_IA");
    ASSERT_TRUE(fx.mount(fx.bucket(), options)) << fx.daemon_stderr();
    write_three_files();
    for (const char* key : {"small", "large", "log"}) {
        EXPECT_EQ(class_of(key), "STANDARD_IA") << key;
    }
    // A directory marker holds no data and keeps the default class.
    int status = -1;
    fx.sh("mkdir dir", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(class_of("dir/"), "STANDARD");
}

TEST_F(StorageClassE2eTest, WithoutTheOptionTheStoreDefaultApplies) {
    ASSERT_TRUE(fx.mount(fx.bucket(), kUploadOptions)) << fx.daemon_stderr();
    write_three_files();
    for (const char* key : {"small", "large", "log"}) {
        EXPECT_EQ(class_of(key), "STANDARD") << key;
    }
}

}  // namespace
}  // namespace zarvo::tov::test
