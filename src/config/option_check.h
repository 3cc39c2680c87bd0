// The one checker of option values: how a value's text is read (its kind) and the range it must
// fall in. Start-up and hot loading both check through it; each path then decides what a
// refusal means for it (the start ends with a message, a hot value keeps the old one).
// Pure functions; any thread.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

namespace zarvo::tov::tovfs2 {

enum class OptionKind {
    kSame,       // hot rule only: the same rule as the command line
    kFlag,       // present or not; the text is ignored
    kText,       // taken as given (paths, keys, addresses)
    kSize,       // bytes: a number with an optional unit K, M, G, T (powers of 1024)
    kMillis,     // base-10 integer using the whole text, milliseconds
    kSeconds,    // base-10 integer using the whole text, seconds
    kCount,      // base-10 integer using the whole text
    kMiB,        // base-10 integer using the whole text, a count of MiB
    kWords,      // one of the rule's words, compared upper-cased
    kOnOff,      // TRUE, 1, YES, ON or FALSE, 0, NO, OFF (any case)
    kOnElseOff,  // ON (any case) is on, any other text is off
    kDecimal,    // a decimal number using the whole text
    kBlocks,     // N, or F,B / F:B: block counts, each at least 0 and capped at 1024
    kCNumber,    // strtol with base 0 (decimal, 0x hex, 0 octal), trailing text ignored
};

inline constexpr int64_t kNoMin = INT64_MIN;
inline constexpr int64_t kNoMax = INT64_MAX;

struct ValueRule {
    constexpr ValueRule(OptionKind kind_ = OptionKind::kSame, int64_t min_ = kNoMin,
                        int64_t max_ = kNoMax, const char* words_ = nullptr)
        : kind(kind_), min(min_), max(max_), words(words_) {}

    OptionKind kind;
    int64_t min;  // inclusive, for the numeric kinds; kDecimal: the value must exceed it
    int64_t max;  // inclusive
    // kWords: the accepted words, upper case, separated by "|"; an empty alternative ("A|B|")
    // accepts an empty value.
    const char* words;
};

constexpr ValueRule size_rule(int64_t min = kNoMin, int64_t max = kNoMax) {
    return {OptionKind::kSize, min, max, nullptr};
}
// The integer kinds default to the range of an int, the type of their fields.
constexpr ValueRule count_rule(int64_t min = INT_MIN, int64_t max = INT_MAX) {
    return {OptionKind::kCount, min, max, nullptr};
}
constexpr ValueRule millis_rule(int64_t min = INT_MIN, int64_t max = INT_MAX) {
    return {OptionKind::kMillis, min, max, nullptr};
}
constexpr ValueRule seconds_rule(int64_t min = INT_MIN, int64_t max = INT_MAX) {
    return {OptionKind::kSeconds, min, max, nullptr};
}
constexpr ValueRule words_rule(const char* words) {
    return {OptionKind::kWords, kNoMin, kNoMax, words};
}
constexpr ValueRule kind_rule(OptionKind kind) { return {kind, kNoMin, kNoMax, nullptr}; }

enum class CheckStatus { kOk, kBadText, kBelowMin, kAboveMax };

struct CheckedValue {
    CheckStatus status = CheckStatus::kBadText;
    int64_t number = 0;  // numeric kinds; kWords: index of the word; kOnOff/kOnElseOff: 1 or 0
    double decimal = 0;  // kDecimal
    int64_t second = 0;  // kBlocks: the backward count (number is the forward one)
    bool ok() const { return status == CheckStatus::kOk; }
};

// Reads `text` as the rule's kind and checks its range. kFlag and kText are always kOk.
CheckedValue check_value(const ValueRule& rule, const std::string& text);
// The range part alone, for a value a row bounds whether it was given or not (a default).
CheckStatus check_range(const ValueRule& rule, int64_t value);

}  // namespace zarvo::tov::tovfs2
