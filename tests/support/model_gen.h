// Seeded generator of operation sequences for the model-based test: a small name space so that
// operations collide, write sizes and offsets around the memory-file limit and the part size,
// bursts of sequential writes, pairs of steps run on two threads, and store faults. It reads the
// model to aim at open descriptors and existing names; the same seed and outcomes give the same
// steps. Used from one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/fs_model.h"

namespace zarvo::tov::test::fsmodel {

struct GenOptions {
    bool two_threads = false;  // some steps run in pairs on two threads
    bool faults = false;       // insert fault rules of the store
    bool remounts = true;      // insert remounts
    bool others = false;       // another client of the store changes files between steps
    std::set<int> known;       // issues not yet fixed: faults that would hit them are left out
    double keep_known = 0.05;  // share of steps kept although they rely on a known issue
};

class Generator {
  public:
    Generator(std::uint64_t seed, GenOptions options, const Config& cfg);
    Op next(const Model& m);

    // Writes are kept below one FUSE request, so that the kernel never splits them.
    static constexpr std::int64_t kMaxWrite = 120 << 10;

  private:
    std::int64_t uniform(std::int64_t lo, std::int64_t hi);
    bool chance(double p);
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(uniform(0, static_cast<std::int64_t>(v.size()) - 1))];
    }

    std::string any_path();
    std::string plausible_path(const Model& m);
    std::string existing_path(const Model& m, bool dirs, bool files);
    int free_slot(const Model& m);
    int open_file_slot(const Model& m, bool writable);
    std::int64_t write_len();
    std::int64_t file_size(const Model& m, int slot);
    Op data_op(const Model& m, int slot);
    Op open_op(const Model& m);
    Op fault_op();
    Op other_op(const Model& m);
    // Queues an open, a read of the whole file and a close; false when none fits.
    bool reread(const Model& m);
    bool pair(const Model& m, std::deque<Op>& out);
    void burst(const Model& m);

    std::mt19937_64 _rng;
    GenOptions _opt;
    Config _cfg;
    std::deque<Op> _pending;
    std::set<std::string> _changed;  // names another client changed
    bool _faults_on = false;
    bool _started = false;
};

}  // namespace zarvo::tov::test::fsmodel
