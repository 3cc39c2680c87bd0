/*
 * Renders a signed byte count as text in binary units. With UnitAuto the unit comes from the
 * highest set bit of the absolute value. The output is the whole quotient plus, when the division
 * is not exact, a two-digit fraction of the remainder.
 */
#include "common/bytes_str.h"

#include <cstdio>

namespace zarvo::tov::tovfs2 {

namespace {

const char* const kUnitText[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};

int highest_bit(uint64_t v) { return 63 - __builtin_clzll(v); }

}  // namespace

std::string BytesToStr(int64_t bytes, Unit unit) {
    // Zero returns early because __builtin_clzll is undefined for 0.
    if (bytes == 0) return "0B";
    // Through unsigned so that INT64_MIN has an absolute value too.
    const uint64_t abs_bytes =
        bytes < 0 ? uint64_t{0} - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
    int unit_no = unit;
    if (unit == UnitAuto) {
        const int e = highest_bit(abs_bytes);
        // Each unit spans 10 bits. For 1536 the highest bit is 10, giving unit 1 (KiB), whole 1,
        // rest 512 and frac (51200 >> 10) = 50, so the text is "1.50KiB". Exponents of 50 and
        // above all stay in PiB.
        unit_no = e >= 50 ? UnitPiB : e / 10;
    }
    if (unit_no < UnitByte || unit_no > UnitPiB) unit_no = UnitByte;
    const int shift = 10 * unit_no;
    const uint64_t whole = abs_bytes >> shift;
    const uint64_t rest = abs_bytes & ((uint64_t{1} << shift) - 1);
    const char* sign = bytes < 0 ? "-" : "";
    char buf[32];
    if (rest == 0) {
        snprintf(buf, sizeof(buf), "%s%lu%s", sign, static_cast<unsigned long>(whole),
                 kUnitText[unit_no]);
    } else {
        // rest < 2^50, so rest * 100 cannot overflow; truncated, not rounded.
        const int frac = static_cast<int>((rest * 100) >> shift);
        snprintf(buf, sizeof(buf), "%s%lu.%02d%s", sign, static_cast<unsigned long>(whole), frac,
                 kUnitText[unit_no]);
    }
    return buf;
}

}  // namespace zarvo::tov::tovfs2
