// Helpers shared by the files of the reference model (fs_model*.cpp); nothing else includes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "support/fs_model.h"

namespace zarvo::tov::test::fsmodel::detail {

inline constexpr std::size_t kNameMax = 255;
inline constexpr std::size_t kMaxAlternatives = 4;
inline constexpr std::int64_t kPage = 4096;

// Gives "" for a name without a slash, i.e. one directly in the sequence's directory; "a/b/c"
// gives "a/b".
inline std::string parent_of(const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

inline std::string base_of(const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Whether `p` is `prefix` or lies below it.
inline bool under(const std::string& p, const std::string& prefix) {
    // An empty prefix is the root, so every path lies under it; the check for '/' keeps "ab" from
    // counting as under "a".
    if (prefix.empty()) return true;
    return p == prefix || (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
                           p[prefix.size()] == '/');
}

inline Expect ok(std::int64_t n = 0) {
    Expect e;
    e.want.n = n;
    return e;
}

// The rule and issue number travel with the expectation into reports.
inline Expect fail(int err, const char* rule, int known = 0) {
    Expect e;
    e.want.err = err;
    e.rule = rule;
    e.known = known;
    return e;
}

// Writes `data` at `off`, zero-filling a gap.
inline void put(std::string& s, std::int64_t off, const std::string& data) {
    // Example: s "abc", off 5, data "xy" resizes s to 7 with two zero bytes at 3 and 4, giving
    // "abc\0\0xy".
    const auto end = static_cast<std::size_t>(off) + data.size();
    if (s.size() < end) s.resize(end, '\0');
    s.replace(static_cast<std::size_t>(off), data.size(), data);
}

inline std::string slice(const std::string& s, std::int64_t off, std::int64_t len) {
    // An offset at or past the end gives empty; substr shortens a len that runs past the end.
    if (off >= static_cast<std::int64_t>(s.size())) return {};
    return s.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
}

template <class F>
void for_each_alt(Content& c, F f) {
    // Unknown content has no alternatives, so f is never called for it.
    for (auto& a : c.alts) f(a);
}

}  // namespace zarvo::tov::test::fsmodel::detail
