/*
 * Walks the sorted key map from the first key after the marker within the prefix; with a
 * delimiter, each group of keys under one common prefix yields one entry and is skipped in a
 * single jump.
 */
#include "list.h"

#include <algorithm>

namespace zarvo::tov::emulator {

std::string prefix_successor(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
    // Trailing 0xff bytes cannot be raised and are dropped; then the last byte grows: "a/" becomes
    // "a0".
    if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
    return prefix;
}

ListPage list_page(const std::map<std::string, ObjectPtr>& objects, const ListQuery& query) {
    ListPage page;
    int budget = std::clamp(query.max_keys, 0, kMaxListKeys);
    if (budget == 0) return page;

    // Start at the prefix when the marker sorts before it, else just past the marker: prefix "a/"
    // with marker "a/k" begins at the first key above "a/k".
    auto it = query.marker < query.prefix ? objects.lower_bound(query.prefix)
                                          : objects.upper_bound(query.marker);
    int count = 0;
    while (it != objects.end()) {
        const std::string& key = it->first;
        if (key.compare(0, query.prefix.size(), query.prefix) != 0) break;
        if (!query.delimiter.empty()) {
            size_t pos = key.find(query.delimiter, query.prefix.size());
            if (pos != std::string::npos) {
                std::string cp = key.substr(0, pos + query.delimiter.size());
                std::string next = prefix_successor(cp);
                // A common prefix not above the marker is not listed again, as when the marker is
                // the next_marker of a page that ended with that common prefix.
                if (cp > query.marker) {
                    if (count == budget) {
                        page.truncated = true;
                        break;
                    }
                    page.common_prefixes.push_back(cp);
                    page.next_marker = cp;
                    ++count;
                }
                it = next.empty() ? objects.end() : objects.lower_bound(next);
                continue;
            }
        }
        // The budget is checked only when one more entry exists, so truncated is set just when
        // more remain.
        if (count == budget) {
            page.truncated = true;
            break;
        }
        page.contents.emplace_back(key, it->second);
        page.next_marker = key;
        ++count;
        ++it;
    }
    if (!page.truncated) page.next_marker.clear();
    return page;
}

}  // namespace zarvo::tov::emulator
