/*
 * Builds and checks the header that starts each disk-cache block file. encode_block_header writes
 * the 52-byte fixed part at fixed offsets, then the bucket, key and etag bytes, then one CRC-32
 * per chunk of the block's data, and stores last a CRC over the whole header. decode_block_header
 * recomputes that CRC before it trusts any field, then requires the string lengths and sum count
 * to add up to the stored header length. block_header_length comes first for a reader: it says how
 * many bytes to fetch before decoding.
 */
#include "data/disk_cache_block.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kucsdk/model/crc32.h"

namespace zarvo::tov::tovfs2 {

namespace {

constexpr char kMagic[8] = {'T', 'O', 'V', 'D', 'C', 'B', '0', '1'};
// Offsets of the fixed part.
constexpr size_t kLenAt = 8;
constexpr size_t kCrcAt = 12;
constexpr size_t kBlockAt = 16;
constexpr size_t kLengthAt = 24;
constexpr size_t kSizeAt = 32;
constexpr size_t kChunkAt = 40;
constexpr size_t kStringLensAt = 44;  // three uint16: bucket, key, etag; then two spare bytes

template <typename T>
void put(std::string& out, size_t at, T v) {
    // memcpy rather than a cast, since offsets such as 44 or a sum after odd-length strings are
    // not aligned for the type.
    std::memcpy(out.data() + at, &v, sizeof v);
}

template <typename T>
T get(const char* buf, size_t at) {
    T v;
    std::memcpy(&v, buf + at, sizeof v);
    return v;
}

uint32_t header_crc(const char* buf, size_t len) {
    // The sum's own field counts as zero.
    const uint32_t zero = 0;
    // The same function serves encoding and checking: bytes before the CRC field, four zero bytes
    // in its place, then the rest up to len, so the stored value never sums itself. Callers only
    // pass len of at least kBlockHeaderFixed.
    uint32_t crc = sdk::crc::crc32_update(0, buf, kCrcAt);
    crc = sdk::crc::crc32_update(crc, &zero, sizeof zero);
    return sdk::crc::crc32_update(crc, buf + kCrcAt + 4, len - kCrcAt - 4);
}

size_t chunk_count(int64_t length, uint32_t chunk) {
    // Rounds up so that a short last chunk gets a sum: a 100000-byte block with 64 KiB chunks
    // gives 2. A zero chunk gives 0 instead of dividing by zero.
    return chunk == 0 ? 0 : static_cast<size_t>((length + chunk - 1) / chunk);
}

}  // namespace

uint32_t block_sum(const char* data, size_t len) { return sdk::crc::crc32_update(0, data, len); }

std::string encode_block_header(BlockHeader h, const char* data, uint32_t chunk) {
    constexpr size_t kMaxString = std::numeric_limits<uint16_t>::max();
    // String lengths are stored as uint16, so anything over 65535 bytes cannot be encoded; an
    // empty result is the only failure signal callers get.
    if (h.bucket.size() > kMaxString || h.key.size() > kMaxString || h.etag.size() > kMaxString ||
        chunk == 0 || h.length < 0) {
        return {};
    }
    const size_t chunks = chunk_count(h.length, chunk);
    const size_t len =
        kBlockHeaderFixed + h.bucket.size() + h.key.size() + h.etag.size() + 4 * chunks;
    // The header length field is 32 bits wide.
    if (len > std::numeric_limits<uint32_t>::max()) return {};
    std::string out(len, '\0');
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    put<uint32_t>(out, kLenAt, static_cast<uint32_t>(len));
    put<int64_t>(out, kBlockAt, h.block);
    put<int64_t>(out, kLengthAt, h.length);
    put<int64_t>(out, kSizeAt, h.object_size);
    put<uint32_t>(out, kChunkAt, chunk);
    put<uint16_t>(out, kStringLensAt, static_cast<uint16_t>(h.bucket.size()));
    put<uint16_t>(out, kStringLensAt + 2, static_cast<uint16_t>(h.key.size()));
    put<uint16_t>(out, kStringLensAt + 4, static_cast<uint16_t>(h.etag.size()));
    size_t at = kBlockHeaderFixed;
    for (const std::string* s : {&h.bucket, &h.key, &h.etag}) {
        std::memcpy(out.data() + at, s->data(), s->size());
        at += s->size();
    }
    for (size_t i = 0; i < chunks; ++i) {
        const int64_t from = static_cast<int64_t>(i) * chunk;
        // The last chunk may be short: for 100000 bytes, chunk 1 starts at 65536 and sums 34464
        // bytes.
        const auto n = static_cast<size_t>(std::min<int64_t>(chunk, h.length - from));
        put<uint32_t>(out, at, block_sum(data + from, n));
        at += 4;
    }
    // Written after every other byte is in place; the field is still zero from construction,
    // matching what header_crc assumes.
    put<uint32_t>(out, kCrcAt, header_crc(out.data(), out.size()));
    return out;
}

uint32_t block_header_length(const char* buf, size_t avail) {
    if (avail < kBlockHeaderFixed || std::memcmp(buf, kMagic, sizeof kMagic) != 0) return 0;
    const auto len = get<uint32_t>(buf, kLenAt);
    // A length below the fixed part cannot be a header; this does not compare len with avail,
    // which callers do.
    return len < kBlockHeaderFixed ? 0 : len;
}

bool decode_block_header(const char* buf, size_t avail, BlockHeader* h) {
    const uint32_t len = block_header_length(buf, avail);
    // The CRC is checked before any other field is read.
    if (len == 0 || len > avail || get<uint32_t>(buf, kCrcAt) != header_crc(buf, len)) {
        return false;
    }
    h->block = get<int64_t>(buf, kBlockAt);
    h->length = get<int64_t>(buf, kLengthAt);
    h->object_size = get<int64_t>(buf, kSizeAt);
    h->chunk = get<uint32_t>(buf, kChunkAt);
    const size_t lens[3] = {get<uint16_t>(buf, kStringLensAt),
                            get<uint16_t>(buf, kStringLensAt + 2),
                            get<uint16_t>(buf, kStringLensAt + 4)};
    if (h->length < 0 || h->block < 1 || h->chunk == 0) return false;
    const size_t chunks = chunk_count(h->length, h->chunk);
    // The parts must fill the header exactly, which also keeps the string and sum reads below
    // within buf.
    if (kBlockHeaderFixed + lens[0] + lens[1] + lens[2] + 4 * chunks != len) return false;
    size_t at = kBlockHeaderFixed;
    std::string* strings[3] = {&h->bucket, &h->key, &h->etag};
    for (int i = 0; i < 3; ++i) {
        strings[i]->assign(buf + at, lens[i]);
        at += lens[i];
    }
    h->sums.resize(chunks);
    for (size_t i = 0; i < chunks; ++i, at += 4) h->sums[i] = get<uint32_t>(buf, at);
    return true;
}

}  // namespace zarvo::tov::tovfs2
