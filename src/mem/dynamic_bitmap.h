// A bit set that grows on demand (bit n is bit n % 64 of word n / 64). Not
// thread-safe: its owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarvo::tov::tovfs2 {

class DynamicBitmap {
  public:
    void set(size_t n) {
        const size_t word = n / 64;
        if (_bits.size() <= word) _bits.resize(word + 1, 0);
        _bits[word] |= uint64_t{1} << (n % 64);
    }
    bool test(size_t n) const {
        const size_t word = n / 64;
        return word < _bits.size() && ((_bits[word] >> (n % 64)) & 1) != 0;
    }
    void clear() { _bits.clear(); }

  private:
    std::vector<uint64_t> _bits;
};

}  // namespace zarvo::tov::tovfs2
