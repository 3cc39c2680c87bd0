// TovClientImpl and TovOps against the emulator: round trips, head probing and its request cost,
// listing pages, status to errno mapping and slow-request warnings.
#include "tov/tov_client_impl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "config/cfg.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "meta/fs_util.h"
#include "support/cfg_restore.h"
#include "support/emulator_process.h"
#include "support/log_watch.h"
#include "support/store_test_env.h"
#include "support/temp_dir.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {
namespace {

using test::EmulatorOptions;
using test::EmulatorProcess;
using test::TempDir;

// kHier is registered with the emulator under a ":hierarchy" suffix, and use_bucket pairs the flat
// bucket with type 1 and the hierarchical one with type 2.
constexpr const char* kFlat = "flat-bucket";
constexpr const char* kHier = "hier-bucket";

class TovClientImplTest : public ::testing::Test {
  protected:
    // The temp dir, the log files and the single emulator process are created once and shared by
    // every test in the suite. Tests therefore reset stats and clear faults themselves instead of
    // relying on a fresh emulator.
    static void SetUpTestSuite() {
        s_dir = new TempDir("tov-client-it");
        test::open_test_logs(*s_dir);
        EmulatorOptions options;
        options.buckets = {kFlat, std::string(kHier) + ":hierarchy"};
        s_emu = new EmulatorProcess(options);
    }
    static void TearDownTestSuite() {
        // The emulator is stopped before the logs are closed and the directory is removed.
        delete s_emu;
        test::close_test_logs();
        delete s_dir;
    }

    void SetUp() override {
        ASSERT_TRUE(s_emu->ok()) << s_emu->error();
        // Every test starts on the flat bucket; tests that need the hierarchical one switch to it
        // themselves.
        use_bucket(kFlat, 1);
    }

    // Points the config at the bucket, rebuilds the client so it picks that up, and then zeroes
    // the emulator's counters. Because the counters are reset last, per-operation counts taken
    // later include only requests sent after the switch.
    void use_bucket(const std::string& bucket, int type) {
        test::use_emulator_bucket(*s_emu, bucket, type);
        ASSERT_EQ(_impl.recreate_client(), 0);
        ASSERT_TRUE(s_emu->reset_stats());
    }

    uint64_t count(const std::string& op) { return s_emu->stats()[op]; }

    // Reads the whole fs.log opened by open_test_logs, including lines from earlier tests in the
    // suite.
    std::string read_log() {
        std::ifstream in(*s_dir / "fs.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Fails the test with the key in the message; the default body is one byte.
    void put(const std::string& key, const std::string& data = "x") {
        ASSERT_EQ(_impl.put_object(key, data.data(), data.size(), nullptr), 0) << key;
    }

    static TempDir* s_dir;
    static EmulatorProcess* s_emu;
    TovClientImpl _impl;
    TovOps _ops{&_impl};
};

TempDir* TovClientImplTest::s_dir = nullptr;
EmulatorProcess* TovClientImplTest::s_emu = nullptr;

TEST_F(TovClientImplTest, PutGetAppendDeleteRename) {
    put("rt/file", "hello world");
    std::string data;
    // Arguments are key, output, offset and length, so offset 6 and length 5 of "hello world" give
    // "world".
    ASSERT_EQ(_ops.get_obj_range("rt/file", data, 6, 5), 0);
    EXPECT_EQ(data, "world");

    char buf[16] = {};
    sdk::ObjectMetaData meta;
    // The buffer form returns the number of bytes read, 11, even though 16 were asked for, and
    // fills meta with the object's full length.
    EXPECT_EQ(_ops.get_obj_range("rt/file", buf, 0, sizeof(buf), &meta), 11);
    EXPECT_EQ(std::string(buf, 11), "hello world");
    EXPECT_EQ(meta.instance_length(), 11);

    int64_t next = -1;
    // Each append gives the offset to use next: 0 + 3 = 3, then 3 + 3 = 6, and a range longer than
    // the object returns all 6 bytes.
    ASSERT_EQ(_ops.append_object("rt/log", "abc", 3, 0, &next), 0);
    EXPECT_EQ(next, 3);
    ASSERT_EQ(_ops.append_object("rt/log", "def", 3, next, &next), 0);
    EXPECT_EQ(next, 6);
    ASSERT_EQ(_ops.get_obj_range("rt/log", data, 0, 100), 0);
    EXPECT_EQ(data, "abcdef");

    ASSERT_EQ(_ops.rename("rt/file", "rt/moved"), 0);
    // The source was already moved, so a second rename of it reports -ENOENT.
    EXPECT_EQ(_ops.rename("rt/file", "rt/again"), -ENOENT);
    ASSERT_EQ(_ops.get_obj_range("rt/moved", data, 0, 5), 0);
    EXPECT_EQ(data, "hello");

    ASSERT_EQ(_ops.delete_object("rt/moved"), 0);
    // Deleting twice reports -ENOENT the second time, and reads after that do too.
    EXPECT_EQ(_ops.delete_object("rt/moved"), -ENOENT);
    EXPECT_EQ(_ops.get_obj_range("rt/moved", data, 0, 5), -ENOENT);
}

TEST_F(TovClientImplTest, CreateObjectWritesFilesystemMetadata) {
    // Arguments are key, mode, uid, gid and the symlink target; the directory passes an empty
    // target.
    ASSERT_EQ(_ops.create_object("meta/dir", S_IFDIR | 0750, 1001, 1002, ""), 0);
    ASSERT_EQ(_ops.create_object("meta/link", S_IFLNK | 0777, 7, 8, "target"), 0);
    struct Case {
        std::string key;
        std::string content_type;
        std::string mode;
        std::string uid;
        bool is_dir_obj;
    };
    // A directory gets the directory content type and is reported as a directory object, while a
    // symlink gets its own type and is not. Both carry the mode and uid as decimal strings in the
    // user metadata.
    const std::vector<Case> cases = {
        {"meta/dir", kDirContentType, std::to_string(S_IFDIR | 0750), "1001", true},
        {"meta/link", kSymlinkContentType, std::to_string(S_IFLNK | 0777), "7", false},
    };
    for (const auto& c : cases) {
        sdk::ObjectMetaData meta;
        bool is_dir_obj = false, is_prefix = false;
        Err err = _ops.head_object(c.key, &meta, is_dir_obj, is_prefix);
        ASSERT_TRUE(err.ok()) << err;
        EXPECT_EQ(is_dir_obj, c.is_dir_obj) << c.key;
        EXPECT_EQ(meta.content_type(), c.content_type) << c.key;
        EXPECT_EQ(meta.user_meta().at(kMetaMode), c.mode) << c.key;
        EXPECT_EQ(meta.user_meta().at(kMetaUid), c.uid) << c.key;
    }
    std::string data;
    // The symlink's target is stored as the object's body.
    ASSERT_EQ(_ops.get_obj_range("meta/link", data, 0, 100), 0);
    EXPECT_EQ(data, "target");
}

TEST_F(TovClientImplTest, MultipartDropsOutOfRangePartNumbers) {
    std::string upload_id, etag1, etag2;
    ASSERT_EQ(_impl.init_multipart_upload("mp/obj", nullptr, &upload_id), 0);
    ASSERT_FALSE(upload_id.empty());
    ASSERT_EQ(_impl.upload_part("mp/obj", upload_id, 1, "first-", 6, &etag1), 0);
    ASSERT_EQ(_impl.upload_part("mp/obj", upload_id, 2, "second", 6, &etag2), 0);
    // Part numbers 0 and 10001 are outside the accepted range and are dropped, so only parts 1 and
    // 2 are joined, in part-number order.
    ASSERT_EQ(_impl.complete_multipart_upload("mp/obj", upload_id,
                                              {{0, etag1}, {1, etag1}, {2, etag2}, {10001, etag2}}),
              0);
    std::string data;
    ASSERT_EQ(_ops.get_obj_range("mp/obj", data, 0, 100), 0);
    EXPECT_EQ(data, "first-second");

    ASSERT_EQ(_impl.init_multipart_upload("mp/aborted", nullptr, &upload_id), 0);
    EXPECT_EQ(_ops.abort_multipart_upload("mp/aborted", upload_id), 0);
    // Once an upload is aborted, completing it reports -ENOENT.
    EXPECT_EQ(_impl.complete_multipart_upload("mp/aborted", upload_id, {{1, etag1}}), -ENOENT);
}

// One page of the uploads in progress under a prefix; a store that does not offer the listing is
// logged at INFO, another failure at WARN.
TEST_F(TovClientImplTest, PendingUploadsInOnePage) {
    std::string id_a, id_b, id_other;
    ASSERT_EQ(_impl.init_multipart_upload("up/b", nullptr, &id_b), 0);
    ASSERT_EQ(_impl.init_multipart_upload("up/a", nullptr, &id_a), 0);
    // "upper" starts with "up" but not with "up/", so the prefix listing must leave it out.
    ASSERT_EQ(_impl.init_multipart_upload("upper", nullptr, &id_other), 0);
    std::vector<PendingUpload> uploads;
    bool truncated = false;
    // The entries come back sorted by key, even though "up/b" was started first.
    ASSERT_EQ(_impl.list_multipart_uploads("up/", 1000, &uploads, &truncated), 0);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].key, "up/a");
    EXPECT_EQ(uploads[0].upload_id, id_a);
    EXPECT_EQ(uploads[1].key, "up/b");
    EXPECT_FALSE(truncated);
    // A limit of 1 returns one entry and sets truncated, because a second one exists.
    ASSERT_EQ(_impl.list_multipart_uploads("up/", 1, &uploads, &truncated), 0);
    EXPECT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(truncated);

    struct Case {
        int status;
        int expected;
        const char* level;
    };
    test::LogWatch log([&] { return read_log(); });
    // A 501 means the store does not offer the listing and is logged at INFO; a 409 is logged at
    // WARN.
    for (const Case& c : {Case{501, -EIO, "[INFO]"}, Case{409, -EAGAIN, "[WARN]"}}) {
        // A count of 1 makes the fault hit only the next listing, so each case sees exactly one
        // failure.
        ASSERT_TRUE(s_emu->set_faults(
            fmt::format(R"({{"op":"ListMultipartUploads","status":{},"count":1}})", c.status)));
        // Only log lines written after the mark are searched, so the line found belongs to this
        // case.
        log.mark();
        EXPECT_EQ(_impl.list_multipart_uploads("up/", 1000, &uploads, &truncated), c.expected);
        const std::string line = test::line_with(
            log.since_mark(), "list multipart uploads failed: bucket=flat-bucket prefix=up/");
        EXPECT_NE(line.find(c.level), std::string::npos) << line;
        EXPECT_NE(line.find(fmt::format("status={}", c.status)), std::string::npos) << line;
    }
    ASSERT_TRUE(s_emu->clear_faults());
    // The uploads are aborted so later tests on the shared emulator, such as the bring-up test
    // that counts ListMultipartUploads, start without them.
    for (const auto& [key, id] : {std::pair{"up/a", id_a}, {"up/b", id_b}, {"upper", id_other}})
        EXPECT_EQ(_ops.abort_multipart_upload(key, id), 0);
}

// Sequential probing (the default) lists only when both HEADs missed; parallel probing sends
// the listing with them every time and reads it only then. Both give the same answers, and each
// request is traced at DEBUG.
TEST_F(TovClientImplTest, FlatHeadProbesConcurrentlyAndListsWhenBothAbsentOrAlongside) {
    // The flag is put back when the test ends, because the loop below overwrites it.
    test::CfgRestore restore{cfg._lookup_probe_parallel};
    const int saved_level = g_log_level.load();
    // DEBUG is needed for the per-request [REQ] traces that are checked after the loop.
    g_log_level.store(LOG_LEVEL_DEBUG);
    // Fixtures, in order: a plain object, a directory marker only, a prefix known only through a
    // child, and a name that exists both as an object and as a marker.
    put("probe/file", "12345");
    put("probe/marker/");
    put("probe/prefix/child");
    put("probe/both");
    put("probe/both/");
    struct Case {
        std::string key;
        int code;
        bool is_dir_obj;
        bool is_prefix;
        bool listed;  // the sequential probe needs the listing
        std::string msg;
    };
    // "probe/both" resolves to the plain object, not the marker. The sequential probe lists only
    // for "probe/prefix" and "probe/none", where both HEADs missed.
    const std::vector<Case> cases = {
        {"probe/file", 0, false, false, false, ""},
        {"probe/marker", 0, true, false, false, ""},
        {"probe/prefix", 0, false, true, true, ""},
        {"probe/both", 0, false, false, false, ""},
        {"probe/none", -ENOENT, false, false, true,
         "key=probe/none not found (HEAD+LIST both empty)"},
    };
    for (bool parallel : {false, true}) {
        cfg._lookup_probe_parallel = parallel;
        for (const auto& c : cases) {
            ASSERT_TRUE(s_emu->reset_stats());
            sdk::ObjectMetaData meta;
            // The flags start as true, so the test can see that the probe clears them.
            bool is_dir_obj = true, is_prefix = true;
            Err err = _ops.head_object(c.key, &meta, is_dir_obj, is_prefix);
            SCOPED_TRACE(c.key + (parallel ? " parallel" : " sequential"));
            EXPECT_EQ(err.code, c.code);
            EXPECT_EQ(err.msg, c.msg);
            EXPECT_EQ(is_dir_obj, c.is_dir_obj);
            EXPECT_EQ(is_prefix, c.is_prefix);
            // Each flat lookup sends two HEADs, one for the key and one for the key with a
            // trailing slash, as the "probe/none/" trace below shows.
            EXPECT_EQ(count("HeadObject"), 2u);
            // For example, "probe/file" sends no listing when sequential but one when parallel,
            // while "probe/none" sends one in both modes.
            EXPECT_EQ(count("ListObjects"), parallel || c.listed ? 1u : 0u);
            if (c.key == "probe/file") {
                EXPECT_EQ(meta.content_length(), 5);
            }
        }
    }
    g_log_level.store(saved_level);
    const std::string log = read_log();
    for (const char* line :
         {"[REQ] op=HeadObject key=probe/file start=", "[REQ] op=HeadObject key=probe/none/ start=",
          "[REQ] op=ListObjects key=probe/file/ start="}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_NE(log.find("cost="), std::string::npos);
    EXPECT_NE(log.find("status=404"), std::string::npos);

    // A probe that fails matters only when both HEADs missed, in either mode.
    ASSERT_TRUE(s_emu->set_faults(R"({"op":"ListObjects","status":403})"));
    for (bool parallel : {false, true}) {
        cfg._lookup_probe_parallel = parallel;
        SCOPED_TRACE(parallel ? "parallel" : "sequential");
        bool is_dir_obj = false, is_prefix = false;
        // The object is found by its HEAD, so the failed listing does not matter, even in parallel
        // mode where the listing is still sent.
        EXPECT_TRUE(_ops.head_object("probe/file", nullptr, is_dir_obj, is_prefix).ok());
        Err err = _ops.head_object("probe/none", nullptr, is_dir_obj, is_prefix);
        // When both HEADs miss, the listing's failure becomes the result instead of -ENOENT.
        EXPECT_EQ(err.code, -EACCES);
        EXPECT_EQ(err.msg, "LIST probe key=probe/none ret=-13 (no HEAD permission or key absent)");
    }
    ASSERT_TRUE(s_emu->clear_faults());
}

TEST_F(TovClientImplTest, HierarchicalHeadIsOneRequest) {
    // In a hierarchical bucket one HEAD answers every lookup: no listing is sent, is_prefix is
    // never set, and a miss has its own shorter message.
    use_bucket(kHier, 2);
    ASSERT_EQ(_ops.create_object("h/dir", S_IFDIR | 0755, 0, 0, ""), 0);
    put("h/dir/file", "abc");
    struct Case {
        std::string key;
        int code;
        bool is_dir_obj;
        std::string msg;
    };
    const std::vector<Case> cases = {
        {"h/dir", 0, true, ""},
        {"h/dir/file", 0, false, ""},
        {"h/none", -ENOENT, false, "HEAD key=h/none not found"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(s_emu->reset_stats());
        bool is_dir_obj = false, is_prefix = false;
        Err err = _ops.head_object(c.key, nullptr, is_dir_obj, is_prefix);
        SCOPED_TRACE(c.key);
        EXPECT_EQ(err.code, c.code);
        EXPECT_EQ(err.msg, c.msg);
        EXPECT_EQ(is_dir_obj, c.is_dir_obj);
        EXPECT_FALSE(is_prefix);
        EXPECT_EQ(count("HeadObject"), 1u);
        EXPECT_EQ(count("ListObjects"), 0u);
    }
}

TEST_F(TovClientImplTest, ListingPagesSkipTheDirectoryMarker) {
    put("big/");
    // Zero-padded names keep the listing order the same as i, and sizes i % 7 run from 0 to 6.
    for (int i = 0; i < 2500; ++i) put(fmt::format("big/f{:05}", i), std::string(i % 7, 'a'));
    put("big/sub/x");
    ASSERT_TRUE(s_emu->reset_stats());

    std::string marker;
    std::vector<std::string> items, prefixes;
    std::vector<ObjectStat> stats;
    // A limit of 0 pages until the listing is done, leaving the marker empty. The 2500 files plus
    // "big/" and "big/sub/" take three pages of at most 1000. The marker object "big/" is not
    // returned as an item, and the prefix given without a slash lists the contents of "big/".
    ASSERT_EQ(_ops.list_objects("big", 0, marker, "/", &items, &prefixes, &stats), 0);
    EXPECT_TRUE(marker.empty());
    EXPECT_EQ(count("ListObjects"), 3u);
    ASSERT_EQ(items.size(), 2500u);
    ASSERT_EQ(stats.size(), 2500u);
    EXPECT_EQ(prefixes, std::vector<std::string>{"big/sub/"});
    for (int i = 0; i < 2500; ++i) {
        ASSERT_EQ(items[i], fmt::format("big/f{:05}", i));
        ASSERT_EQ(stats[i].size, i % 7);
        ASSERT_FALSE(stats[i].is_dir);
    }
    // Each entry's entity tag is the one a HEAD gives, without the quotes of the listing.
    for (int i : {0, 1, 2499}) {
        ObjectMetaData meta;
        bool is_dir_obj = false;
        bool is_prefix = false;
        ASSERT_TRUE(_impl.head_object(items[i], &meta, is_dir_obj, is_prefix).ok());
        EXPECT_FALSE(stats[i].etag.empty());
        EXPECT_EQ(stats[i].etag, meta.etag()) << items[i];
    }

    std::vector<std::string> first;
    // With a limit of 1200, the listing stops there and leaves the marker at the last key
    // returned, so a later call can continue from it.
    ASSERT_EQ(_ops.list_objects("big/", 1200, marker, nullptr, &first, nullptr, nullptr), 0);
    EXPECT_EQ(first.size(), 1200u);
    EXPECT_EQ(marker, first.back());

    // One page never asks for more than 1000 entries; the first is the marker "big/".
    ListResult page;
    // The "big/" marker takes one of the 1000 entries of the page, leaving 999 keys, and truncated
    // is set.
    ASSERT_EQ(_impl.list_objects("big", 5000, "", nullptr, &page), 0);
    EXPECT_EQ(page.keys.size(), 999u);
    EXPECT_EQ(page.keys.front(), "big/f00000");
    EXPECT_TRUE(page.truncated);

    std::vector<std::string> children;
    // As with the page above, the marker takes one of the 3 entries asked for, leaving two
    // children.
    ASSERT_EQ(_ops.list_subitems("big", 3, &children), 0);
    EXPECT_EQ(children, (std::vector<std::string>{"big/f00000", "big/f00001"}));
}

TEST_F(TovClientImplTest, StatusesBecomeErrnoValues) {
    put("err/obj", "0123456789");
    struct Case {
        int status;
        int expected;
    };
    // 409 and 503 both become -EAGAIN, and 412 falls through to -EIO as 500 does.
    const std::vector<Case> cases = {{400, -EINVAL}, {403, -EACCES}, {409, -EAGAIN}, {416, -ERANGE},
                                     {429, -EBUSY},  {503, -EAGAIN}, {500, -EIO},    {412, -EIO}};
    for (const auto& c : cases) {
        // "op":"*" gives the same status to every operation, so all five calls are checked against
        // one mapping.
        ASSERT_TRUE(s_emu->set_faults(fmt::format(R"({{"op":"*","status":{}}})", c.status)));
        std::string data;
        bool is_dir_obj, is_prefix;
        SCOPED_TRACE(c.status);
        EXPECT_EQ(_ops.get_obj_range("err/obj", data, 0, 4), c.expected);
        EXPECT_EQ(_ops.put_object("err/new", "x", 1), c.expected);
        EXPECT_EQ(_ops.rename("err/obj", "err/other"), c.expected);
        EXPECT_EQ(_ops.head_object("err/obj", nullptr, is_dir_obj, is_prefix).code, c.expected);
        std::string marker;
        std::vector<std::string> items;
        EXPECT_EQ(_ops.list_objects("err", 0, marker, nullptr, &items, nullptr, nullptr),
                  c.expected);
    }
    // A dropped connection, with no HTTP status at all, becomes -EIO.
    ASSERT_TRUE(s_emu->set_faults(R"({"op":"*","drop_connection":true})"));
    std::string data;
    EXPECT_EQ(_ops.get_obj_range("err/obj", data, 0, 4), -EIO);
    bool is_dir_obj, is_prefix;
    Err err = _ops.head_object("err/obj", nullptr, is_dir_obj, is_prefix);
    EXPECT_EQ(err.code, -EIO);
    ASSERT_TRUE(s_emu->clear_faults());

    // The store's own answers.
    EXPECT_EQ(_ops.get_obj_range("err/obj", data, 100, 4), -ERANGE);
    EXPECT_EQ(_ops.get_obj_range("err/none", data, 0, 4), -ENOENT);
    {
        // Keys are changed under cfg's mutex, and the client is rebuilt so the wrong secret is
        // used; the store then rejects the request with -EACCES.
        std::lock_guard lock(cfg._mutex);
        cfg._sk = "wrong-secret";
    }
    ASSERT_EQ(_impl.recreate_client(), 0);
    EXPECT_EQ(_ops.get_obj_range("err/obj", data, 0, 4), -EACCES);
    EXPECT_NE(read_log().find("get object failed: bucket=flat-bucket key=err/obj offset=0 "
                              "length=4 error="),
              std::string::npos);
}

TEST_F(TovClientImplTest, SlowRequestsAreWarned) {
    put("slow/obj", "abc");
    // The delay slows the read enough to be warned about as slow, while the read itself still
    // succeeds.
    ASSERT_TRUE(s_emu->set_faults(R"({"op":"GetObject","delay_ms":600})"));
    std::string data;
    ASSERT_EQ(_ops.get_obj_range("slow/obj", data, 0, 3), 0);
    ASSERT_TRUE(s_emu->clear_faults());
    EXPECT_EQ(data, "abc");
    EXPECT_NE(read_log().find("[IOWARN] get object slow: bucket=flat-bucket key=slow/obj offset=0 "
                              "length=3 debug_id="),
              std::string::npos);
}

TEST_F(TovClientImplTest, RecreateKeepsRequestsOnTheOldClient) {
    // Each rebuild puts in a new raw client, so the pointer changes.
    auto old_client = _impl.raw_client();
    ASSERT_NE(old_client, nullptr);
    ASSERT_EQ(_impl.recreate_client(), 0);
    EXPECT_NE(_impl.raw_client(), old_client);
    {
        std::lock_guard lock(cfg._mutex);
        cfg._sk.clear();
    }
    // stderr is captured so the failed rebuild's output does not show in the test output.
    testing::internal::CaptureStderr();
    auto current = _impl.raw_client();
    // With the secret cleared the rebuild fails with -EINVAL and keeps the client that was
    // current.
    EXPECT_EQ(_impl.recreate_client(), -EINVAL);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(_impl.raw_client(), current);
}

TEST_F(TovClientImplTest, ConcurrentRequestsSurviveClientRebuilds) {
    put("conc/obj", "payload");
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    // Four threads each read 100 times while the main thread rebuilds the client 50 times; every
    // read must succeed and return the full payload.
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                std::string data;
                if (_ops.get_obj_range("conc/obj", data, 0, 7) != 0 || data != "payload") {
                    ++failures;
                }
            }
        });
    }
    for (int i = 0; i < 50; ++i) ASSERT_EQ(_impl.recreate_client(), 0);
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
}

// Bring-up called directly; the daemon-level failures are covered end to end.
TEST_F(TovClientImplTest, BringupRequestsAndSettledBucketType) {
    struct Case {
        std::string bucket;
        int configured_type;
        std::string prefix;
        int settled_type;
        std::map<std::string, uint64_t> requests;
    };
    // A configured type of -1 makes bring-up work out the type itself, costing one HeadBucket that
    // a configured type skips. A flat prefix costs two HEADs and a listing, while a hierarchical
    // prefix costs one HEAD and no listing.
    const std::vector<Case> cases = {
        {kFlat, -1, "", 1, {{"HeadBucket", 1}, {"ListObjects", 1}, {"HeadObject", 0}}},
        {kHier, -1, "", 2, {{"HeadBucket", 1}, {"ListObjects", 1}, {"HeadObject", 0}}},
        {kFlat, -1, "pdir/", 1, {{"HeadBucket", 1}, {"ListObjects", 1}, {"HeadObject", 2}}},
        {kHier, -1, "hdir/", 2, {{"HeadBucket", 1}, {"ListObjects", 0}, {"HeadObject", 1}}},
        {kFlat, 1, "pdir/", 1, {{"HeadBucket", 0}, {"ListObjects", 1}, {"HeadObject", 0}}},
    };
    // "pdir/child" is put on the flat bucket before switching, and "hdir" is created on the
    // hierarchical one.
    put("pdir/child");
    use_bucket(kHier, 2);
    ASSERT_EQ(_ops.create_object("hdir", S_IFDIR | 0755, 0, 0, ""), 0);
    // An endpoint outside the service's domain is never relocated.
    cfg._region_auto = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket + "/" + c.prefix);
        // use_bucket zeroes the counters, so the counts below cover only this init_tov.
        use_bucket(c.bucket, c.configured_type);
        cfg._bucket_prefix = c.prefix;
        TovClientImpl impl;
        TovOps ops(&impl);
        EXPECT_EQ(ops.init_tov(&impl), 0);
        EXPECT_EQ(cfg._bucket_type, c.settled_type);
        auto stats = s_emu->stats();
        EXPECT_EQ(stats["GetBucketLocation"], 0u);
        for (const auto& [op, n] : c.requests) EXPECT_EQ(stats[op], n) << op;
        // Every bring-up looks once for uploads left in progress under the prefix.
        EXPECT_EQ(stats["ListMultipartUploads"], 1u);
    }
    cfg._region_auto = false;

    // Without keys on the command line or in the credentials file nothing is sent.
    {
        std::lock_guard lock(cfg._mutex);
        // The access key is cleared and the credentials file path points nowhere, so bring-up has
        // no keys to use.
        cfg._ak.clear();
    }
    const std::string saved_credentials = cfg._credentials_path;
    cfg._credentials_path = "/nonexistent-dir/credentials";
    ASSERT_TRUE(s_emu->reset_stats());
    TovClientImpl impl;
    TovOps ops(&impl);
    testing::internal::CaptureStderr();
    // It fails with -EINVAL, prints exactly this line to stderr and sends no request at all.
    EXPECT_EQ(ops.init_tov(&impl), -EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "load credentials failed: [code=-13 msg=open credentials "
              "/nonexistent-dir/credentials failed: No such file or directory]\n");
    EXPECT_EQ(s_emu->stats_total(), 0u);
    // The credentials path and the prefix are put back for later tests in the suite.
    cfg._credentials_path = saved_credentials;
    cfg._bucket_prefix.clear();
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
