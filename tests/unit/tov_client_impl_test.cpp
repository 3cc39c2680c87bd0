// Facade logic that needs no store: listing pages, entry attributes, client rebuild refusals.
#include "tov/tov_client_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include "config/cfg.h"
#include "kucsdk/tov/model/object_meta_data.h"

namespace zarvo::tov::tovfs2 {
namespace {

// Builds a listing entry with only key, size and modification time set; the page tests read only
// the keys.
sdk::ObjectSummary summary(const std::string& key, int64_t size = 0, time_t mtime = 0) {
    sdk::ObjectSummary s;
    s.key = key;
    s.size = size;
    s.last_modified = mtime;
    return s;
}

// An empty path stays empty and a slash is added only when missing, e.g. "a/b" becomes "a/b/"
// while "a/" is left as is.
TEST(ListPrefix, AppendsOneSlash) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"a", "a/"}, {"a/", "a/"}, {"a/b", "a/b/"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(list_prefix_of(in), out) << in;
}

TEST(ListPage, DropsOwnMarkerOnlyWhenItLeadsThePage) {
    struct Case {
        std::string prefix;
        std::vector<std::string> keys;
        std::vector<std::string> kept;
    };
    // The prefix's own marker key is dropped only when it is first on the page: in the second case
    // "a/" follows "a/x" and is kept, and with an empty prefix the empty key counts as the marker.
    const std::vector<Case> cases = {
        {"a/", {"a/", "a/x", "a/y/"}, {"a/x", "a/y/"}},
        {"a/", {"a/x", "a/"}, {"a/x", "a/"}},
        {"", {"", "x"}, {"x"}},
        {"", {"x", "y"}, {"x", "y"}},
    };
    for (const auto& c : cases) {
        std::vector<sdk::ObjectSummary> contents;
        for (const auto& k : c.keys) contents.push_back(summary(k));
        ListResult page;
        // Common prefixes pass through unchanged, and one stat is kept for each surviving key.
        fill_list_page(c.prefix, contents, {"a/sub/"}, &page);
        EXPECT_EQ(page.keys, c.kept) << c.prefix;
        EXPECT_EQ(page.stats.size(), c.kept.size());
        EXPECT_EQ(page.common_prefixes, std::vector<std::string>{"a/sub/"});
    }
}

TEST(RecreateClient, RefusesMissingKeysAndBadTimeout) {
    struct Case {
        std::string ak, sk;
        int timeout;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "secret", 120, "ak/sk is empty bucket=b endpoint=http://127.0.0.1:1"},
        {"key", "", 120, "ak/sk is empty bucket=b endpoint=http://127.0.0.1:1"},
        {"key", "secret", 0, "invalid client_timeout=0"},
    };
    // cfg is shared global state; bucket and endpoint appear in the empty-key message, so they are
    // set once before the loop.
    cfg._bucket = "b";
    cfg._endpoint = "http://127.0.0.1:1";
    for (const auto& c : cases) {
        {
            // ak and sk are written under cfg._mutex, while the timeout is set without it.
            std::lock_guard lock(cfg._mutex);
            cfg._ak = c.ak;
            cfg._sk = c.sk;
        }
        cfg._client_timeout = c.timeout;
        TovClientImpl impl;
        testing::internal::CaptureStderr();
        // Each refusal returns -EINVAL and leaves raw_client null, so no client is built from a
        // bad setting.
        EXPECT_EQ(impl.recreate_client(), -EINVAL);
        // The message on its own line, then the same text as an ERROR line of the log,
        // which writes to standard error here.
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, testing::StartsWith(c.message + "\n"));
        EXPECT_THAT(err, testing::HasSubstr("[ERROR]"));
        EXPECT_THAT(err, testing::EndsWith("] " + c.message + "\n"));
        EXPECT_EQ(impl.raw_client(), nullptr);
    }
    // Restores a nonzero timeout so later tests sharing cfg find a usable value.
    cfg._client_timeout = 120;
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
