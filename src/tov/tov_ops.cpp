#include "tov/tov_ops.h"

#include <cerrno>

#include "common/log.h"
#include "kucsdk/tov/client_options.h"
#include "tov/tov_client_impl.h"

namespace zarvo::tov::tovfs2 {

namespace {

constexpr int kMaxPageKeys = 1000;

// The greatest key or common prefix of a page: where the next page starts.
std::string last_entry(const ListResult& page) {
    std::string last;
    if (!page.keys.empty()) last = page.keys.back();
    if (!page.common_prefixes.empty() && page.common_prefixes.back() > last) {
        last = page.common_prefixes.back();
    }
    return last;
}

bool starts_with(const std::string& s, const std::string& head) {
    return s.compare(0, head.size(), head) == 0;
}

}  // namespace

// The two process-wide store objects; the entry point creates them before mounting.
TovClientImpl* g_tov_impl = nullptr;
TovOps* g_tov_ops = nullptr;

std::optional<std::string> relocated_endpoint(const std::string& endpoint,
                                              const std::string& location) {
    // No region named: a host of the bare domain suffix would reach nothing.
    if (location.empty()) return std::nullopt;
    std::string host = location + sdk::kOfficialDomainSuffix;
    if (endpoint == host || endpoint == "https://" + host || endpoint == "http://" + host) {
        return std::nullopt;
    }
    // Without a scheme the client's default applies.
    return starts_with(endpoint, "https://") ? "https://" + host : host;
}

const char* bucket_type_str(int type) {
    switch (type) {
        case 1:
            return "FLAT";
        case 2:
            return "HIERARCHY";
        case 3:
            return "HIERARCHY_XH";
        default:
            return "UNKNOWN";
    }
}

int TovOps::list_objects(const std::string& prefix, int max_keys, std::string& marker,
                         const char* delimiter, std::vector<std::string>* items,
                         std::vector<std::string>* common_prefixes,
                         std::vector<ObjectStat>* stats) {
    int64_t total = 0;
    for (;;) {
        int page_size = kMaxPageKeys;
        if (max_keys > 0) {
            int64_t quota = max_keys - total;
            if (quota <= 0) return 0;
            if (quota < kMaxPageKeys) page_size = static_cast<int>(quota);
        }
        ListResult page;
        int ret = _client->list_objects(prefix, page_size, marker, delimiter, &page);
        if (ret != 0) return ret;

        auto* prefix_out = common_prefixes != nullptr ? common_prefixes : items;
        prefix_out->insert(prefix_out->end(), page.common_prefixes.begin(),
                           page.common_prefixes.end());
        items->insert(items->end(), page.keys.begin(), page.keys.end());
        if (stats != nullptr) stats->insert(stats->end(), page.stats.begin(), page.stats.end());
        total += static_cast<int64_t>(page.common_prefixes.size() + page.keys.size());

        if (!page.truncated) {
            marker.clear();
            return 0;
        }
        // A truncated page without a next marker continues after its last entry; one with
        // nothing to continue from would list the same page forever.
        marker = page.next_marker.empty() ? last_entry(page) : std::move(page.next_marker);
        if (marker.empty()) {
            LOG_ERROR("truncated listing page without entries: prefix={} total={}", prefix, total);
            return -EIO;
        }
        if (max_keys > 0 && total >= max_keys) return 0;
        LOG_DEBUG("prefix={} total={} has_next={}", prefix, total, page.truncated);
    }
}

int TovOps::list_subitems(const std::string& prefix, int max_keys,
                          std::vector<std::string>* items) {
    ListResult page;
    int ret = _client->list_objects(prefix, max_keys, std::string(), "/", &page);
    if (ret != 0) return ret;
    items->insert(items->end(), page.keys.begin(), page.keys.end());
    items->insert(items->end(), page.common_prefixes.begin(), page.common_prefixes.end());
    return 0;
}

}  // namespace zarvo::tov::tovfs2
