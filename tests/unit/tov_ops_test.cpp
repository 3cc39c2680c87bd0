// Paged and one-page listing over a fake store, and the region relocation decision.
#include "tov/tov_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "kucsdk/tov/client_options.h"
#include "support/tov_stub_client.h"

namespace zarvo::tov::tovfs2 {
namespace {

// A sorted key space listed the way the store does: keys after the marker, rolled up into
// common prefixes at the delimiter, at most max_keys (1000 when unset) entries per page.
class ListingClient : public StubTovClient {
  public:
    // Must be sorted: the marker comparison and the roll-up dedup both rely on that order.
    std::vector<std::string> keys;  // sorted, full keys
    // Records the max_keys of every call, so tests can check how TovOps sized its requests.
    std::vector<int> page_sizes;    // max_keys of each call
    // The default of -1 never matches a call index, so no call fails.
    int fail_on_call = -1;          // 0-based call that answers -EACCES
    // When false, a truncated page carries no next_marker.
    bool send_next_marker = true;

    int list_objects(const std::string& prefix, int max_keys, const std::string& marker,
                     const char* delimiter, ListResult* result) override {
        page_sizes.push_back(max_keys);
        if (static_cast<int>(page_sizes.size()) - 1 == fail_on_call) return -EACCES;
        // A non-empty prefix without a slash gets one, so "d" lists under "d/".
        std::string p = prefix.empty() || prefix.back() == '/' ? prefix : prefix + "/";
        size_t limit = max_keys > 0 ? max_keys : 1000;
        std::string last;
        for (const auto& key : keys) {
            // Skips keys outside the prefix and any key at or before the marker, which names the
            // last entry already returned.
            if (key.compare(0, p.size(), p) != 0 || key <= marker) continue;
            std::string entry = key;
            bool is_prefix = false;
            if (delimiter != nullptr) {
                // The delimiter is searched for only after the prefix, so under "d/" the key
                // "d/b/x" rolls up to "d/b/".
                size_t cut = key.find(delimiter, p.size());
                if (cut != std::string::npos) {
                    entry = key.substr(0, cut + 1);
                    is_prefix = true;
                }
            }
            // Sorted keys that roll up to one prefix arrive together, so comparing with the last
            // entry drops repeats: "d/e/y" and "d/e/z" give "d/e/" once.
            if (entry <= marker || entry == last) continue;
            // Truncation is set only when another entry exists past a full page, so exactly
            // max_keys entries come back untruncated.
            if (result->keys.size() + result->common_prefixes.size() == limit) {
                result->truncated = true;
                break;
            }
            (is_prefix ? result->common_prefixes : result->keys).push_back(entry);
            if (!is_prefix) result->stats.emplace_back().size = static_cast<int64_t>(key.size());
            last = entry;
        }
        if (result->truncated && send_next_marker) result->next_marker = last;
        return 0;
    }
};

// Zero padding keeps lexical order equal to numeric order, so the generated keys are already
// sorted.
std::vector<std::string> numbered(const std::string& dir, int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(fmt::format("{}/f{:05}", dir, i));
    return keys;
}

TEST(PagedListing, QuotaAndPageSizes) {
    struct Case {
        int total_keys;
        int max_keys;
        std::vector<int> page_sizes;
        size_t listed;
        bool marker_set;
    };
    // With 3000 keys and a quota of 2500, ops asks for full pages of 1000 and then exactly the 500
    // left, and the marker stays on the last item because the store has more. A quota of 0 or
    // below lists everything in pages of 1000 and ends with an empty marker. An exact fit such as
    // 10 of 10 also leaves it empty, and an empty store still costs one call.
    const std::vector<Case> cases = {
        {3000, 2500, {1000, 1000, 500}, 2500, true},
        {3000, 0, {1000, 1000, 1000}, 3000, false},
        {2500, -1, {1000, 1000, 1000}, 2500, false},
        {10, 1, {1}, 1, true},
        {10, 10, {10}, 10, false},
        {0, 0, {1000}, 0, false},
    };
    for (const auto& c : cases) {
        ListingClient client;
        client.keys = numbered("d", c.total_keys);
        TovOps ops(&client);
        std::string marker;
        std::vector<std::string> items;
        std::vector<ObjectStat> stats;
        // With no separate prefix output, every entry lands in items, and stats gets one element
        // per key.
        ASSERT_EQ(ops.list_objects("d", c.max_keys, marker, nullptr, &items, nullptr, &stats), 0);
        SCOPED_TRACE(fmt::format("keys={} max_keys={}", c.total_keys, c.max_keys));
        EXPECT_EQ(client.page_sizes, c.page_sizes);
        EXPECT_EQ(items.size(), c.listed);
        EXPECT_EQ(stats.size(), c.listed);
        EXPECT_EQ(marker.empty(), !c.marker_set);
        if (c.marker_set) {
            EXPECT_EQ(marker, items.back());
        }
        // No entry lost or repeated across pages.
        EXPECT_TRUE(std::equal(items.begin(), items.end(), client.keys.begin()));
    }
}

// The first call stops at 1200 and leaves the marker there; passing it back with no quota resumes
// exactly after it, and a complete listing clears it.
TEST(PagedListing, ContinuesFromMarker) {
    ListingClient client;
    client.keys = numbered("d", 2500);
    TovOps ops(&client);
    std::string marker;
    std::vector<std::string> items;
    ASSERT_EQ(ops.list_objects("d", 1200, marker, nullptr, &items, nullptr, nullptr), 0);
    ASSERT_EQ(ops.list_objects("d", 0, marker, nullptr, &items, nullptr, nullptr), 0);
    EXPECT_EQ(items, client.keys);
    EXPECT_TRUE(marker.empty());
}

// Without a prefix output, common prefixes come before keys in the single list; with one, keys and
// prefixes are split and stats follow the keys only. The second call also shows that "d" without
// its slash lists the same entries.
TEST(PagedListing, PrefixesFirstOrSeparate) {
    ListingClient client;
    client.keys = {"d/a", "d/b/x", "d/c", "d/e/y", "d/e/z"};
    TovOps ops(&client);
    std::string marker;
    std::vector<std::string> items;
    ASSERT_EQ(ops.list_objects("d/", 0, marker, "/", &items, nullptr, nullptr), 0);
    EXPECT_EQ(items, (std::vector<std::string>{"d/b/", "d/e/", "d/a", "d/c"}));

    std::vector<std::string> keys, prefixes;
    std::vector<ObjectStat> stats;
    ASSERT_EQ(ops.list_objects("d", 0, marker, "/", &keys, &prefixes, &stats), 0);
    EXPECT_EQ(keys, (std::vector<std::string>{"d/a", "d/c"}));
    EXPECT_EQ(prefixes, (std::vector<std::string>{"d/b/", "d/e/"}));
    EXPECT_EQ(stats.size(), 2u);
}

TEST(PagedListing, FailureKeepsEarlierPages) {
    ListingClient client;
    client.keys = numbered("d", 2500);
    client.fail_on_call = 1;
    TovOps ops(&client);
    std::string marker;
    std::vector<std::string> items;
    // The second page fails with -EACCES; the 1000 items from the first page stay in the output
    // rather than being cleared.
    EXPECT_EQ(ops.list_objects("d", 0, marker, nullptr, &items, nullptr, nullptr), -EACCES);
    EXPECT_EQ(items.size(), 1000u);
}

// A store that marks a page truncated without naming the next marker must not make the
// listing repeat its first page forever.
TEST(PagedListing, TruncatedPageWithoutMarkerContinuesAfterLastEntry) {
    ListingClient client;
    client.keys = numbered("d", 2100);
    client.send_next_marker = false;
    TovOps ops(&client);
    std::string marker;
    std::vector<std::string> items;
    ASSERT_EQ(ops.list_objects("d", 0, marker, nullptr, &items, nullptr, nullptr), 0);
    EXPECT_EQ(items, client.keys);
    // 2100 keys take three calls, so ops continues after the last entry it received whenever a
    // truncated page names no marker.
    EXPECT_EQ(client.page_sizes.size(), 3u);
}

TEST(ListSubitems, OnePageKeysThenPrefixes) {
    ListingClient client;
    client.keys = {"p/a", "p/sub/x", "p/z"};
    TovOps ops(&client);
    std::vector<std::string> items;
    // One call with the given maximum: "p/z" lies beyond the two-entry page, and the single key
    // comes before the rolled-up prefix.
    ASSERT_EQ(ops.list_subitems("p", 2, &items), 0);
    EXPECT_EQ(client.page_sizes, std::vector<int>{2});
    EXPECT_EQ(items, (std::vector<std::string>{"p/a", "p/sub/"}));
}

TEST(RegionRelocation, NewEndpoint) {
    const std::string suffix = sdk::kOfficialDomainSuffix;
    const std::string here = "tov-east" + suffix;
    const std::string there = "tov-west" + suffix;
    // When the endpoint's host already names the region, there is no relocation; otherwise the
    // result is that region's host under the official suffix. An https scheme is kept, while an
    // http one is dropped from the result, and an empty region never relocates.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {here, std::nullopt},
        {"https://" + here, std::nullopt},
        {"http://" + here, std::nullopt},
        {there, here},
        {"https://" + there, "https://" + here},
        {"http://" + there, here},
    };
    for (const auto& [endpoint, expected] : cases) {
        EXPECT_EQ(relocated_endpoint(endpoint, "tov-east"), expected) << endpoint;
    }
    EXPECT_EQ(relocated_endpoint(there, ""), std::nullopt);
}

TEST(PendingUploads, MessageCountsAndCapsTheKeys) {
    const std::vector<PendingUpload> three = {{"d/a", "u1"}, {"d/b", "u2"}, {"d/c", "u3"}};
    struct Case {
        size_t count;
        bool truncated;
        size_t shown;
        std::string expected;
    };
    // At most `shown` uploads are listed as "key upload_id=id", with "... N more" for the rest.
    // When the listing itself was truncated, the count reads "at least" and the tail is a bare
    // "...", since the remainder is unknown.
    const std::vector<Case> cases = {
        {1, false, 20, "count=1 uploads=[d/a upload_id=u1];"},
        {3, false, 20, "count=3 uploads=[d/a upload_id=u1, d/b upload_id=u2, d/c upload_id=u3];"},
        {3, false, 2, "count=3 uploads=[d/a upload_id=u1, d/b upload_id=u2, ... 1 more];"},
        {3, true, 2, "count=at least 3 uploads=[d/a upload_id=u1, d/b upload_id=u2, ...];"},
    };
    for (const auto& c : cases) {
        // Each case takes the first `count` of the three uploads.
        const std::vector<PendingUpload> uploads(three.begin(), three.begin() + c.count);
        const std::string msg = pending_uploads_message("bkt", "d/", uploads, c.truncated, c.shown);
        EXPECT_NE(msg.find("bucket=bkt prefix=d/ " + c.expected), std::string::npos) << msg;
        EXPECT_NE(msg.find("not aborted"), std::string::npos) << msg;
    }
}

}  // namespace
}  // namespace zarvo::tov::tovfs2
