// Directory renames through a mounted bucket: key by key on flat buckets (content, listings and
// request cost, destinations, interruption, outages and killed daemons and resumption,
// throttling, injected faults, a file still open for writing, the moved directories' modes and
// owners), and on hierarchical buckets with one store rename or level by level.
// Large trees are written straight into the emulator, many requests at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kucsdk/tov/client.h"
#include "kucsdk/util/log_util.h"
#include "support/mount_fixture.h"
#include "support/store_objects.h"

namespace zarvo::tov::test {
namespace {

using Clock = std::chrono::steady_clock;
using Objects = std::map<std::string, std::string>;  // key -> content

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The emulator's bucket seen straight through the client library, many requests at once.
class Store {
  public:
    Store(EmulatorProcess& emu, std::string bucket) : _emu(emu), _bucket(std::move(bucket)) {
        sdk::sdk_set_log_level(sdk::SDK_LOG_ERROR);
        sdk::ClientOptions options;
        options.endpoint = emu.url();
        _client = std::make_unique<sdk::Client>(emu.options().ak, emu.options().sk, options);
    }

    bool put(const Objects& objects) {
        std::vector<sdk::KucRequestContext> ctx(objects.size());
        size_t i = 0;
        for (const auto& [key, data] : objects) {
            auto* req = new sdk::PutObjectRequest(_bucket, key);
            req->set_stream(new sdk::MemoryInputStream(data), true);
            ctx[i].request = req;
            ctx[i].response = new sdk::PutObjectResponse();
            ctx[i++].is_own = true;
        }
        return send(&ctx);
    }

    // Every key below prefix (no delimiter).
    std::set<std::string> keys(const std::string& prefix) {
        std::set<std::string> out;
        std::string marker;
        for (;;) {
            sdk::ListObjectsRequest req(_bucket);
            req.set_prefix(prefix);
            req.set_marker(marker);
            req.set_max_keys(1000);
            sdk::ListObjectsResponse resp;
            if (_client->list_objects(req, &resp) != 0) {
                ADD_FAILURE() << "listing " << prefix << " failed";
                return out;
            }
            for (const auto& c : resp.contents()) out.insert(c.key);
            if (!resp.is_truncated()) return out;
            marker = resp.next_marker().empty() ? resp.contents().back().key : resp.next_marker();
        }
    }

    // The objects moved from src_prefix to dst_prefix hold their bytes; empty when all do.
    std::string check_moved(const Objects& objects, const std::string& src_prefix,
                            const std::string& dst_prefix) {
        std::vector<std::string> bodies(objects.size());
        std::vector<sdk::KucRequestContext> ctx(objects.size());
        size_t i = 0;
        for (const auto& [key, data] : objects) {
            auto* resp = new sdk::GetObjectResponse(&bodies[i]);
            ctx[i].request =
                new sdk::GetObjectRequest(_bucket, dst_prefix + key.substr(src_prefix.size()));
            ctx[i].response = resp;
            ctx[i++].is_own = true;
        }
        if (!send(&ctx, true)) return "batch of GETs failed";
        i = 0;
        for (const auto& [key, data] : objects) {
            if (ctx[i].response->is_fail()) return "missing at its new key: " + key;
            if (bodies[i] != data) return "other bytes at the new key of " + key;
            ++i;
        }
        return "";
    }

  private:
    bool send(std::vector<sdk::KucRequestContext>* ctx, bool allow_failures = false) {
        if (ctx->empty()) return true;
        if (_client->send_request_epoll(static_cast<int>(ctx->size()), ctx->data(), 64, nullptr,
                                        nullptr) != 0) {
            return false;
        }
        if (allow_failures) return true;
        return std::all_of(ctx->begin(), ctx->end(),
                           [](const sdk::KucRequestContext& c) { return c.response->is_ok(); });
    }

    EmulatorProcess& _emu;
    std::string _bucket;
    std::unique_ptr<sdk::Client> _client;
};

// A tree of n files below root: files at the top, in a directory with a marker, in prefix-only
// directories two levels deep, with the root's own marker.
Objects make_tree(const std::string& root, int n) {
    Objects objects = {{root + "/", ""}, {root + "/marked/", ""}};
    const char* dirs[] = {"", "marked/", "plain/deep/", "plain-x/"};
    for (int i = 0; i < n; ++i) {
        std::string key = root + "/" + dirs[i % 4] + "f" + std::to_string(i);
        objects[key] = "content of " + key + std::string(i % 7, '.');
    }
    return objects;
}

// What `find` prints below `dir` of the mount (relative paths, sorted).
std::string find_output(MountFixture& fx, const std::string& dir) {
    return fx.sh("cd '" + dir + "' && find . | LC_ALL=C sort");
}

// The find output expected for a tree of keys below prefix.
std::string expected_find(const Objects& objects, const std::string& prefix) {
    std::set<std::string> paths = {"."};
    for (const auto& [key, data] : objects) {
        std::string rel = key.substr(prefix.size());
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        for (size_t p = rel.find('/'); p != std::string::npos; p = rel.find('/', p + 1)) {
            paths.insert("./" + rel.substr(0, p));
        }
        if (!rel.empty()) paths.insert("./" + rel);
    }
    std::vector<std::string> sorted(paths.begin(), paths.end());
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    for (const auto& p : sorted) out += p + "\n";
    return out;
}

uint64_t status_count(EmulatorProcess& emu, int status) {
    Json::Value root;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string text = emu.stats_text();
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errs)) return 0;
    return root["statuses"].get(std::to_string(status), 0).asUInt64();
}

int err_of(int rc) { return rc == 0 ? 0 : errno; }

class DirRenameTest : public ::testing::Test {
  protected:
    explicit DirRenameTest(EmulatorOptions options = {}) : fx(std::move(options)) {}
    void SetUp() override { ASSERT_TRUE(fx.emulator().ok()) << fx.emulator().error(); }

    void mount(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(fx.mount(fx.bucket(), options)) << fx.daemon_stderr();
    }
    // mv through the mount; its exit status.
    int mv(const std::string& args) {
        int status = -1;
        fx.sh("mv " + args + " 2>&1", &status);
        return status;
    }

    // Runs mv with `args` in a child process; its pid.
    pid_t start_mv(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"mv"};
        for (const auto& a : args) argv.push_back(fx.path(a));
        const pid_t child = ::fork();
        if (child == 0) {
            std::vector<char*> raw;
            for (auto& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execvp("mv", raw.data());
            ::_exit(127);
        }
        return child;
    }
    // Waits (at most 20 s) until the store has seen `n` rename requests since the last reset.
    void wait_for_renames(uint64_t n) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (fx.count("RenameObject") < n && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(fx.count("RenameObject"), n);
    }
    // Every object of `objects` (below src_prefix) is at its new key below dst_prefix, with its
    // bytes, and none is left at its old key.
    void expect_all_moved(const Objects& objects, const std::string& src_prefix,
                          const std::string& dst_prefix) {
        EXPECT_TRUE(store.keys(src_prefix).empty());
        const std::set<std::string> arrived = store.keys(dst_prefix);
        EXPECT_EQ(std::count_if(arrived.begin(), arrived.end(),
                                [](const std::string& k) { return k.back() != '/'; }),
                  static_cast<std::ptrdiff_t>(objects.size()));
        EXPECT_EQ(store.check_moved(objects, src_prefix, dst_prefix), "");
        auto marker = head_user_meta(fx.emulator(), fx.bucket(), dst_prefix);
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker->count("tovfs-rename-from"), 0u);
    }
    // User 65534 (umask 077) makes a directory tree in a directory open to all and renames it
    // on a mount shared with other users: after a remount the moved directories still carry
    // their mode, owner, group and time, and another user can neither read nor create in them.
    void expect_renamed_tree_stays_private(const std::vector<std::string>& options,
                                           const std::string& top);
    // mv of `objects` (below "cut/") to "moved" while every request of the store is refused for
    // 3 s, from the moment `started` holds (after `trigger_rule` was set): a mv that fails leaves
    // the record of its unfinished rename, and mv -T finishes the move. Before, a record that
    // cannot be written fails the rename before anything moves, and nothing asks to run it again.
    void expect_rename_across_outage_finishes(const std::vector<std::string>& options,
                                              const Objects& objects,
                                              const std::string& trigger_rule,
                                              const std::function<bool()>& started);

    MountFixture fx;
    Store store{fx.emulator(), fx.bucket()};
};

void DirRenameTest::expect_renamed_tree_stays_private(const std::vector<std::string>& options,
                                                      const std::string& top) {
    std::vector<std::string> shared = options;
    shared.push_back("allow_other");
    mount(shared);
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c ";
    const std::string as_daemon = "setpriv --reuid=1 --regid=1 --clear-groups sh -c ";
    int status = -1;
    fx.sh("umask 0 && mkdir " + top, &status);
    ASSERT_EQ(status, 0);
    // Paths relative to the mount point: the directories above it are closed to other users.
    const std::string priv = top + "/priv";
    fx.sh(as_nobody + "'umask 077 && mkdir " + priv + " " + priv + "/sub && echo secret > " + priv +
              "/s && echo t > " + priv + "/sub/t'",
          &status);
    ASSERT_EQ(status, 0);
    const auto made = head_user_meta(fx.emulator(), fx.bucket(), top + "/priv/");
    const auto sub = head_user_meta(fx.emulator(), fx.bucket(), top + "/priv/sub/");
    ASSERT_TRUE(made && sub);
    fx.sh(as_nobody + "'mv " + priv + " " + priv + "2'", &status);
    ASSERT_EQ(status, 0);
    fx.unmount();
    mount(shared);  // attributes fresh from the store

    for (const auto& [dir, before] :
         {std::pair{top + "/priv2", *made}, std::pair{top + "/priv2/sub", *sub}}) {
        SCOPED_TRACE(dir);
        struct stat st {};
        ASSERT_EQ(::stat(fx.path(dir).c_str(), &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0700)) << std::oct << st.st_mode;
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(std::to_string(st.st_mtime), before.at("tovfs-mtime"));
        auto after = head_user_meta(fx.emulator(), fx.bucket(), dir + "/");
        ASSERT_TRUE(after);
        for (const char* name : {"tovfs-mode", "tovfs-uid", "tovfs-gid", "tovfs-mtime"}) {
            EXPECT_EQ(after->count(name) ? after->at(name) : "<none>", before.at(name)) << name;
        }
        EXPECT_EQ(after->count("tovfs-rename-from"), 0u);
    }
    EXPECT_EQ(fx.sh(as_nobody + "'cat " + priv + "2/s " + priv + "2/sub/t'"), "secret\nt\n");
    fx.sh(as_daemon + "'echo x > " + top + "/priv2/x' 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    fx.sh(as_daemon + "'cat " + top + "/priv2/s' 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    EXPECT_FALSE(get_object(fx.emulator(), fx.bucket(), top + "/priv2/x"));
    fx.unmount();
}

void DirRenameTest::expect_rename_across_outage_finishes(const std::vector<std::string>& options,
                                                         const Objects& objects,
                                                         const std::string& trigger_rule,
                                                         const std::function<bool()>& started) {
    ASSERT_TRUE(store.put(objects));
    mount(options);
    ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"PutObject","status":503})"));
    ASSERT_TRUE(fx.emulator().reset_stats());
    EXPECT_NE(mv("cut moved"), 0);
    ASSERT_TRUE(fx.emulator().clear_faults());
    EXPECT_EQ(fx.count("RenameObject"), 0u);
    EXPECT_EQ(fx.log_text().find("run it again"), std::string::npos);

    ASSERT_TRUE(fx.emulator().reset_stats());
    if (!trigger_rule.empty()) {
        ASSERT_TRUE(fx.emulator().set_faults(trigger_rule));
    }
    const pid_t child = start_mv({"cut", "moved"});
    ASSERT_GT(child, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!started() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(started());
    ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"*","drop_connection":true})"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(fx.emulator().clear_faults());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool first_done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::cout << "mv across the outage " << (first_done ? "succeeded" : "failed") << " after "
              << fx.count("RenameObject") << " rename requests\n";
    if (!first_done) {
        EXPECT_EQ(mv("-T cut moved"), 0);
    }
    expect_all_moved(objects, "cut/", "moved/");
    // The mount shows the moved tree.
    const auto in_d7 = std::count_if(objects.begin(), objects.end(),
                                     [](const auto& o) { return o.first.rfind("cut/d7/", 0) == 0; });
    EXPECT_EQ(fx.sh("ls moved/d7 | wc -l"), std::to_string(in_d7) + "\n");
    struct stat st {};
    EXPECT_EQ(err_of(::stat(fx.path("cut").c_str(), &st)), ENOENT);
}

// mv of 1200 files in every kind of directory: one rename request per object and nothing else
// per object, every object at its new key with its bytes, listings right on both sides.
TEST_F(DirRenameTest, FlatTreeMovesKeyByKey) {
    const Objects objects = make_tree("src", 1200);
    ASSERT_TRUE(store.put(objects));
    mount();
    ASSERT_EQ(find_output(fx, fx.path("src")), expected_find(objects, "src/"));
    ASSERT_TRUE(fx.emulator().reset_stats());

    ASSERT_EQ(mv("src dst"), 0);
    std::cout << "mv of " << objects.size() << " objects: RenameObject "
              << fx.count("RenameObject") << ", HeadObject " << fx.count("HeadObject")
              << ", ListObjects " << fx.count("ListObjects") << ", PutObject "
              << fx.count("PutObject") << ", DeleteObject " << fx.count("DeleteObject") << "\n";
    EXPECT_EQ(fx.count("RenameObject"), objects.size() - 1);  // all but the source marker
    EXPECT_EQ(fx.count("GetObject"), 0u);
    // The destination directory's marker: with the record of the unfinished rename before the
    // first object moves, without it at the end.
    EXPECT_EQ(fx.count("PutObject"), 2u);
    EXPECT_EQ(fx.count("DeleteObject"), 1u);  // the source marker
    EXPECT_LT(fx.count("HeadObject") + fx.count("ListObjects"), 20u);

    EXPECT_TRUE(store.keys("src/").empty());
    EXPECT_EQ(store.keys("dst/").size(), objects.size() - 1 + 1);  // moved, plus dst's marker
    Objects moved(objects);
    moved.erase("src/");
    EXPECT_EQ(store.check_moved(moved, "src/", "dst/"), "");
    EXPECT_EQ(find_output(fx, fx.path("dst")), expected_find(objects, "src/"));
    struct stat st {};
    EXPECT_EQ(err_of(::stat(fx.path("src").c_str(), &st)), ENOENT);
    EXPECT_EQ(fx.sh("cat dst/marked/f1"), objects.at("src/marked/f1"));
}

TEST_F(DirRenameTest, Destinations) {
    ASSERT_TRUE(store.put({{"a/f", "a"},
                           {"b/f", "b"},
                           {"empty/", ""},
                           {"c/f", "c"},
                           {"afile", "x"},
                           {"d/f", "d"},
                           {"d/sub/g", "g"}}));
    mount();
    struct {
        const char* name;
        const char* from;
        const char* to;
        int want;
        std::vector<std::string> present;  // keys in the store afterwards
        std::vector<std::string> absent;
    } cases[] = {
        {"onto a missing name", "a", "a2", 0, {"a2/f", "a2/"}, {"a/f"}},
        {"onto an empty directory", "b", "empty", 0, {"empty/f"}, {"b/f"}},
        {"onto a file", "c", "afile", ENOTDIR, {"c/f", "afile"}, {"afile/f"}},
        {"into its own subtree", "d", "d/sub/inner", EINVAL, {"d/f", "d/sub/g"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fx.emulator().reset_stats());
        EXPECT_EQ(err_of(::rename(fx.path(c.from).c_str(), fx.path(c.to).c_str())), c.want);
        if (c.want != 0) {
            EXPECT_EQ(fx.count("RenameObject"), 0u);
        }
        for (const auto& k : c.present) EXPECT_TRUE(get_object(fx.emulator(), fx.bucket(), k)) << k;
        for (const auto& k : c.absent) EXPECT_FALSE(get_object(fx.emulator(), fx.bucket(), k)) << k;
    }
    EXPECT_EQ(fx.sh("cat empty/f a2/f"), "ba");
}

// A destination that records an unfinished rename from the source takes the rest of it with
// mv -T; without the record, or from another source, a non-empty destination refuses; mv
// without -T moves the source into the destination, as for any existing directory.
TEST_F(DirRenameTest, UnfinishedRenameIsFinishedWithMvT) {
    ASSERT_TRUE(store.put({{"src/a", "a"}, {"src/sub/b", "b"}, {"dst/c", "c"}, {"other/d", "d"}}));
    ASSERT_TRUE(fx.put("dst/", "", {{"tovfs-rename-from", "src"}, {"tovfs-mode", "16877"}}));
    ASSERT_TRUE(fx.put("dst2/", "", {}));
    ASSERT_TRUE(fx.put("dst2/e", "e", {}));
    mount();
    EXPECT_NE(mv("-T other dst"), 0);  // recorded for another source
    EXPECT_NE(mv("-T src dst2"), 0);   // nothing recorded
    ASSERT_EQ(mv("-T src dst"), 0);
    EXPECT_EQ(fx.sh("cat dst/a dst/sub/b dst/c other/d"), "abcd");
    EXPECT_TRUE(store.keys("src/").empty());
    auto marker = head_user_meta(fx.emulator(), fx.bucket(), "dst/");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->count("tovfs-rename-from"), 0u);
    EXPECT_EQ(marker->at("tovfs-mode"), "16877");
    // Finished: the record is gone, so the same rename of a new source is refused again.
    ASSERT_EQ(fx.sh("mkdir src && echo z > src/z && echo ok"), "ok\n");
    EXPECT_NE(mv("-T src dst"), 0);
    ASSERT_EQ(mv("src dst2"), 0);
    EXPECT_EQ(fx.sh("cat dst2/src/z dst2/e"), "z\ne");
}

// SIGINT to a mv of 20000 objects: it ends within about a second, every object is at exactly one
// of its two keys, the mount goes on working, and a second mv finishes the move. The rate
// ceiling is raised far enough that the limiter, still pacing every start, lets the second mv run
// at the emulator's speed instead of climbing from the default's 1000 a second.
TEST_F(DirRenameTest, InterruptedRenameLosesNothingAndResumes) {
    constexpr int kObjects = 20000;
    Objects objects;
    for (int i = 0; i < kObjects; ++i) {
        std::string key = "big/d" + std::to_string(i % 20) + "/f" + std::to_string(i);
        objects[key] = std::to_string(i);
    }
    ASSERT_TRUE(store.put(objects));
    mount({"rename_qps_limit=40000"});
    ASSERT_TRUE(fx.emulator().reset_stats());

    const std::string src = fx.path("big");
    const std::string dst = fx.path("moved");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execlp("mv", "mv", src.c_str(), dst.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Past the first page's batch, so that the signal finds renames in flight.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (fx.count("RenameObject") < 1500 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto t0 = Clock::now();
    ASSERT_EQ(::kill(child, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const int64_t stop_ms = ms_since(t0);
    EXPECT_LT(stop_ms, 1200);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;

    const std::set<std::string> left = store.keys("big/");
    const std::set<std::string> arrived = store.keys("moved/");
    EXPECT_FALSE(left.empty());
    EXPECT_FALSE(arrived.empty());
    int at_both = 0, lost = 0;
    for (const auto& [key, data] : objects) {
        const bool at_src = left.count(key) > 0;
        const bool at_dst = arrived.count("moved/" + key.substr(4)) > 0;
        at_both += at_src && at_dst;
        lost += !at_src && !at_dst;
    }
    EXPECT_EQ(at_both, 0);
    EXPECT_EQ(lost, 0);
    std::cout << "interrupted after " << arrived.size() - 1 << " of " << kObjects
              << " objects, mv ended " << stop_ms << " ms after SIGINT\n";
    EXPECT_NE(fx.log_text().find("interrupted: src=big dst=moved"), std::string::npos);

    // The mount still answers; after a remount the same rename moves the rest, although the
    // destination is not empty: it records the unfinished rename.
    EXPECT_EQ(fx.sh("ls"), "big\nmoved\n");
    fx.unmount();
    mount({"rename_qps_limit=40000"});
    ASSERT_EQ(mv("-T big moved"), 0);
    EXPECT_TRUE(store.keys("big/").empty());
    EXPECT_EQ(store.keys("moved/").size(), kObjects + 1u);  // and the destination marker
    EXPECT_EQ(fx.sh("ls moved/d7 | wc -l"), "1000\n");
    EXPECT_EQ(fx.sh("cat moved/d3/f12343"), "12343");
}

// The emulator answers 429 above 500 renames a second: the rename completes with nothing lost and
// the limiter's decrease is logged. With a ceiling of twice the quota and with the default one
// (4000, starting at 1000 a second) the limiter comes down to the quota within the first second
// and stays near it: a handful of requests is refused (well under 1 %); the bound leaves room
// for a loaded machine.
TEST_F(DirRenameTest, ThrottledRenameCompletes) {
    struct {
        const char* option;  // "" = the default ceiling
        const char* dir;
        double max_rejected_share;
    } cases[] = {
        {"rename_qps_limit=1000", "t", 0.05},
        {"", "u", 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.option ? c.option : "default ceiling");
        const Objects objects = make_tree(c.dir, 3000);
        ASSERT_TRUE(store.put(objects));
        mount(*c.option ? std::vector<std::string>{c.option} : std::vector<std::string>{});
        ASSERT_TRUE(fx.emulator().set_limits(R"({"op":"RenameObject","qps":500})"));
        ASSERT_TRUE(fx.emulator().reset_stats());
        const std::string src = c.dir;
        const auto t0 = Clock::now();
        ASSERT_EQ(mv(src + " " + src + "2"), 0);
        const int64_t took = ms_since(t0);
        ASSERT_TRUE(fx.emulator().clear_limits());
        const uint64_t sent = fx.count("RenameObject");
        const uint64_t rejected = status_count(fx.emulator(), 429);
        const double share = static_cast<double>(rejected) / static_cast<double>(sent);
        std::cout << (*c.option ? c.option : "default ceiling") << ": " << rejected << " of "
                  << sent << " rename requests answered 429 (" << share * 100 << "%), " << took
                  << " ms\n";
        EXPECT_EQ(sent, objects.size() - 1 + rejected);
        EXPECT_LT(share, c.max_rejected_share);
        EXPECT_NE(fx.log_text().find("rename rate lowered by throttling"), std::string::npos);
        EXPECT_TRUE(store.keys(src + "/").empty());
        Objects moved(objects);
        moved.erase(src + "/");
        EXPECT_EQ(store.check_moved(moved, src + "/", src + "2/"), "");
        fx.unmount();
    }
}

// mv of a flat directory with the default options against a store quota well below the
// ceiling (4000 a second, starting at 1000): the limiter comes down to the quota within the first
// second and then stays near it, so that few renames are refused and the move runs at about the
// quota. The 200-a-second case (2400 objects, 12 s) always runs; TOVFS2_E2E_LARGE=1 adds 10000
// objects against 1000 a second (another 10 s).
TEST_F(DirRenameTest, RenameSettlesAtAQuotaBelowTheCeiling) {
    struct Case {
        int qps;
        int objects;
        const char* dir;
    };
    std::vector<Case> cases = {{200, 2400, "q200"}};
    if (const char* large = std::getenv("TOVFS2_E2E_LARGE"); large && *large && *large != '0') {
        cases.push_back({1000, 10000, "q1000"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qps);
        const std::string src = c.dir;
        Objects objects = {{src + "/", ""}};
        for (int i = 0; i < c.objects; ++i) objects[src + "/f" + std::to_string(i)] = "x";
        ASSERT_TRUE(store.put(objects));
        mount();
        ASSERT_TRUE(fx.emulator().set_limits(R"({"op":"RenameObject","qps":)" +
                                             std::to_string(c.qps) + "}"));
        ASSERT_TRUE(fx.emulator().reset_stats());
        const auto t0 = Clock::now();
        ASSERT_EQ(mv(src + " " + src + "2"), 0);
        const int64_t took = std::max<int64_t>(1, ms_since(t0));
        ASSERT_TRUE(fx.emulator().clear_limits());
        const uint64_t sent = fx.count("RenameObject");
        const uint64_t rejected = status_count(fx.emulator(), 429);
        const double achieved = c.objects * 1000.0 / static_cast<double>(took);
        std::cout << "quota " << c.qps << "/s, " << c.objects << " objects: " << rejected << " of "
                  << sent << " renames answered 429 ("
                  << 100.0 * static_cast<double>(rejected) / static_cast<double>(sent) << "%), "
                  << took << " ms, " << achieved << "/s\n";
        EXPECT_EQ(sent, static_cast<uint64_t>(c.objects) + rejected);
        EXPECT_LE(rejected * 20, sent) << "more than 5 % refused";
        EXPECT_TRUE(store.keys(src + "/").empty());
        Objects moved(objects);
        moved.erase(src + "/");
        EXPECT_EQ(store.check_moved(moved, src + "/", src + "2/"), "");
        fx.unmount();
#if !defined(__SANITIZE_THREAD__)
        // The thread sanitizer may slow the daemon to about the quota or below it.
        EXPECT_GE(achieved, 0.8 * c.qps);
#endif
    }
}

TEST_F(DirRenameTest, RenameSurvivesFailingRequests) {
    const Objects objects = make_tree("f", 1200);
    ASSERT_TRUE(store.put(objects));
    mount();
    ASSERT_TRUE(
        fx.emulator().set_faults(R"([{"op":"RenameObject","status":503,"probability":0.2}])"));
    ASSERT_TRUE(fx.emulator().reset_stats());
    ASSERT_EQ(mv("f f2"), 0);
    ASSERT_TRUE(fx.emulator().clear_faults());
    const uint64_t failed = status_count(fx.emulator(), 503);
    EXPECT_GT(failed, 100u);
    EXPECT_EQ(fx.count("RenameObject"), objects.size() - 1 + failed);
    EXPECT_TRUE(store.keys("f/").empty());
    Objects moved(objects);
    moved.erase("f/");
    EXPECT_EQ(store.check_moved(moved, "f/", "f2/"), "");
}

// A new file still open for writing is in no listing; closed after the rename, it is stored at
// its new key.
TEST_F(DirRenameTest, FileOpenForWritingFollowsTheDirectory) {
    ASSERT_TRUE(store.put({{"w/", ""}, {"w/old", "old"}}));
    mount();
    const int fd = ::open(fx.path("w/new").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string text = "written before the rename, closed after it";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(err_of(::rename(fx.path("w").c_str(), fx.path("w2").c_str())), 0);
    ASSERT_EQ(::close(fd), 0);
    std::optional<std::string> stored;
    for (int i = 0; i < 100 && !stored; ++i) {
        stored = get_object(fx.emulator(), fx.bucket(), "w2/new");
        if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(stored, std::optional<std::string>(text));
    EXPECT_FALSE(get_object(fx.emulator(), fx.bucket(), "w/new"));
    EXPECT_EQ(fx.sh("cat w2/new w2/old"), text + "old");
}

TEST_F(DirRenameTest, RenamedPrivateDirectoryStaysPrivate) {
    expect_renamed_tree_stays_private({}, "pub");
}

// An outage of 3 s while mv moves 4000 objects, from the 400th rename on: the pipelined renames
// wait it out, or the rename fails and mv -T finishes it.
TEST_F(DirRenameTest, RenameAcrossAStoreOutageIsFinished) {
    Objects objects;
    for (int i = 0; i < 4000; ++i) {
        objects["cut/d" + std::to_string(i % 10) + "/f" + std::to_string(i)] = std::to_string(i);
    }
    expect_rename_across_outage_finishes({}, objects, "",
                                         [&] { return fx.count("RenameObject") >= 400; });
}

// kill -9 of the daemon while mv moves 6000 objects: after a remount mv -T finishes the move,
// and every object ends at exactly one key, the new one.
TEST_F(DirRenameTest, RenameCutByAKilledDaemonIsFinishedWithMvTAfterRemount) {
    Objects objects;
    for (int i = 0; i < 6000; ++i) {
        objects["big/d" + std::to_string(i % 10) + "/f" + std::to_string(i)] = std::to_string(i);
    }
    ASSERT_TRUE(store.put(objects));
    mount();
    const pid_t daemon = find_daemon_pid(fx.path());
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(fx.emulator().reset_stats());
    const pid_t child = start_mv({"big", "moved"});
    ASSERT_GT(child, 0);
    wait_for_renames(1000);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(store.keys("big/").empty());
    fx.unmount();
    mount();
    ASSERT_EQ(mv("-T big moved"), 0);
    expect_all_moved(objects, "big/", "moved/");
    EXPECT_EQ(fx.sh("ls moved/d3 | wc -l"), "600\n");
}

class HierarchicalDirRenameTest : public DirRenameTest {
  protected:
    static EmulatorOptions hierarchical() {
        EmulatorOptions options;
        options.buckets = {"hier-bucket:hierarchy"};
        return options;
    }
    HierarchicalDirRenameTest() : DirRenameTest(hierarchical()) {}
};

// Fast rename on: one store request for the whole directory. Off: level by level, one request
// per file. Content and listings right in both.
TEST_F(HierarchicalDirRenameTest, OneRequestOrLevelByLevel) {
    Objects objects;
    for (int i = 0; i < 60; ++i) {
        const char* dirs[] = {"", "a/", "a/b/", "c/"};
        std::string key = "h/" + std::string(dirs[i % 4]) + "f" + std::to_string(i);
        objects[key] = "bytes of " + key;
    }
    ASSERT_TRUE(store.put(objects));  // the store makes the directories
    struct {
        const char* option;
        const char* from;
        const char* to;
        uint64_t renames;
    } cases[] = {
        {"enable_fast_rename=on", "h", "h2", 1},
        {"enable_fast_rename=off", "h2", "h3", 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        mount({c.option});
        const std::string before = find_output(fx, fx.path(c.from));
        ASSERT_EQ(before, expected_find(objects, "h/"));
        ASSERT_TRUE(fx.emulator().reset_stats());
        ASSERT_EQ(mv(std::string(c.from) + " " + c.to), 0);
        EXPECT_EQ(fx.count("RenameObject"), c.renames);
        EXPECT_EQ(find_output(fx, fx.path(c.to)), before);
        EXPECT_TRUE(store.keys(std::string(c.from) + "/").empty());
        EXPECT_EQ(store.check_moved(objects, "h/", std::string(c.to) + "/"), "");
        fx.unmount();
    }
}

TEST_F(HierarchicalDirRenameTest, RenamedPrivateDirectoryStaysPrivate) {
    expect_renamed_tree_stays_private({"enable_fast_rename=on"}, "fast");
    expect_renamed_tree_stays_private({"enable_fast_rename=off"}, "walked");
}

// Level by level, the outage begins while the deletion of the first emptied source directory is
// answered (late): the walk's next request fails at once, and so does the rename, while the store
// is still down. The record written before the first object moved lets mv -T finish it.
TEST_F(HierarchicalDirRenameTest, RenameCutByAStoreOutageIsFinishedWithMvT) {
    Objects objects;
    for (int i = 0; i < 400; ++i) {
        objects["cut/d" + std::to_string(i % 40) + "/f" + std::to_string(i)] = std::to_string(i);
    }
    expect_rename_across_outage_finishes({"enable_fast_rename=off"}, objects,
                                         R"({"op":"DeleteObject","count":1,"delay_ms":1500})",
                                         [&] { return fx.count("DeleteObject") >= 1; });
}

// The one store rename of the whole tree is carried out at once but answered after 7 s, beyond
// the first attempt's timeout: the repeat finds the source gone, and mv succeeds.
TEST_F(HierarchicalDirRenameTest, LateAnswerOfTheOneRenameIsASuccess) {
    Objects objects;
    for (int i = 0; i < 20; ++i) {
        objects["late/" + std::string(i % 2 ? "sub/" : "") + "f" + std::to_string(i)] = "x";
    }
    ASSERT_TRUE(store.put(objects));
    mount({"client_timeout_ms_1st=1000"});
    const std::string before = find_output(fx, fx.path("late"));
    ASSERT_TRUE(fx.emulator().reset_stats());
    ASSERT_TRUE(fx.emulator().set_faults(R"({"op":"RenameObject","count":1,"delay_ms":7000})"));
    EXPECT_EQ(mv("late late2"), 0);
    EXPECT_EQ(fx.count("RenameObject"), 2u);
    EXPECT_TRUE(store.keys("late/").empty());
    EXPECT_EQ(store.check_moved(objects, "late/", "late2/"), "");
    EXPECT_EQ(find_output(fx, fx.path("late2")), before);
}

}  // namespace
}  // namespace zarvo::tov::test
