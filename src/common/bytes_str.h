// Human-readable byte counts for log lines ("1.50KiB", "-2KiB"). Pure
// function, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zarvo::tov::tovfs2 {

enum Unit : int {
    UnitAuto = -1,
    UnitByte = 0,
    UnitKiB = 1,
    UnitMiB = 2,
    UnitGiB = 3,
    UnitTiB = 4,
    UnitPiB = 5,
};

// `bytes` in `unit` (or the largest unit not above it for UnitAuto), with a
// two-digit truncated fraction when the division is not exact.
std::string BytesToStr(int64_t bytes, Unit unit);

}  // namespace zarvo::tov::tovfs2
