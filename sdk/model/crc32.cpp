// CRC-32 by folding: four 128-bit lanes are multiplied (carry-less) by x^(512+64) and
// x^512 mod P and folded over each 64-byte block, then reduced to 128 bits, to 64 and by
// Barrett reduction to 32 (Gopal et al., "Fast CRC Computation for Generic Polynomials
// Using PCLMULQDQ Instruction", bit-reflected form). Short inputs and tails go to zlib.
// CRC-32C uses the SSE4.2 crc32 instruction eight bytes at a time.
#include "kucsdk/model/crc32.h"

#include <immintrin.h>
#include <zlib.h>

#include <array>
#include <cstring>

namespace zarvo::tov::sdk::crc {

namespace {

bool has_pclmul() {
    static const bool kHas = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return kHas;
}

bool has_sse42() {
    static const bool kHas = __builtin_cpu_supports("sse4.2");
    return kHas;
}

// Folds len bytes (len >= 64, a multiple of 16) into the raw (complemented) register.
__attribute__((target("pclmul,sse4.1"))) uint32_t fold_crc32(const unsigned char* buf, size_t len,
                                                             uint32_t reg) {
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

    auto load = [](const unsigned char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    __m128i x1 = load(buf), x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    buf += 64;
    len -= 64;

    while (len >= 64) {
        __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(buf));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(buf + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(buf + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(buf + 48));
        buf += 64;
        len -= 64;
    }

    // Four lanes into one.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    for (__m128i next : {x2, x3, x4}) {
        __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, next), x5);
    }
    while (len >= 16) {
        __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, load(buf)), x5);
        buf += 16;
        len -= 16;
    }

    // 128 bits to 64.
    __m128i x2b = _mm_clmulepi64_si128(x1, x0, 0x10);
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask32);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2b);

    // Barrett reduction to 32 bits.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2b = _mm_and_si128(x1, mask32);
    x2b = _mm_clmulepi64_si128(x2b, x0, 0x10);
    x2b = _mm_and_si128(x2b, mask32);
    x2b = _mm_clmulepi64_si128(x2b, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

uint32_t zlib_crc32(uint32_t crc, const unsigned char* p, size_t len) {
    uLong c = crc;
    while (len > 0) {
        const uInt n = len > (1u << 30) ? (1u << 30) : static_cast<uInt>(len);
        c = crc32(c, p, n);
        p += n;
        len -= n;
    }
    return static_cast<uint32_t>(c);
}

__attribute__((target("sse4.2"))) uint32_t hw_crc32c(uint32_t crc, const unsigned char* p,
                                                     size_t len) {
    uint64_t reg = ~crc;
    while (len >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        reg = _mm_crc32_u64(reg, word);
        p += 8;
        len -= 8;
    }
    uint32_t reg32 = static_cast<uint32_t>(reg);
    while (len-- > 0) reg32 = _mm_crc32_u8(reg32, *p++);
    return ~reg32;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (len >= 64 && has_pclmul()) {
        const size_t chunk = len & ~static_cast<size_t>(15);
        crc = ~fold_crc32(p, chunk, ~crc);
        p += chunk;
        len -= chunk;
    }
    return len == 0 ? crc : zlib_crc32(crc, p, len);
}

uint32_t crc32c_update(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (has_sse42()) return hw_crc32c(crc, p, len);
    // Byte-wise table over the reflected polynomial.
    static const std::array<uint32_t, 256> kTable = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
            t[i] = c;
        }
        return t;
    }();
    uint32_t reg = ~crc;
    while (len-- > 0) reg = kTable[(reg ^ *p++) & 0xFFu] ^ (reg >> 8);
    return ~reg;
}

}  // namespace zarvo::tov::sdk::crc
