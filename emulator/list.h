// One page of a bucket listing: prefix, marker, delimiter and a key budget shared
// by keys and common prefixes. Called with the bucket's lock held.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "object.h"

namespace zarvo::tov::emulator {

constexpr int kMaxListKeys = 1000;

struct ListQuery {
    std::string prefix;
    std::string marker;
    std::string delimiter;
    int max_keys = kMaxListKeys;
};

struct ListPage {
    std::vector<std::pair<std::string, ObjectPtr>> contents;
    std::vector<std::string> common_prefixes;
    bool truncated = false;
    std::string next_marker;
};

// Keys are in byte order (std::string compares as unsigned bytes).
ListPage list_page(const std::map<std::string, ObjectPtr>& objects, const ListQuery& query);

// The smallest string greater than every string that starts with `prefix`;
// empty when there is none (prefix made only of 0xff bytes).
std::string prefix_successor(std::string prefix);

}  // namespace zarvo::tov::emulator
