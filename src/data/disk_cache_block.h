// The block file of the disk cache: a header naming the object version and the block, the
// CRC-32 of each chunk of the block's bytes, then the bytes. The header carries a CRC of its
// own, so that a damaged length is never trusted. Numbers are stored in the byte order of the
// machine: a cache directory belongs to the machine that fills it. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarvo::tov::tovfs2 {

struct BlockHeader {
    std::string bucket;
    std::string key;
    std::string etag;
    int64_t object_size = 0;
    int64_t block = 0;   // counted from 1
    int64_t length = 0;  // bytes of the block that follow the header
    uint32_t chunk = 0;  // bytes each sum covers
    std::vector<uint32_t> sums;
};

// Bytes of the fixed part of a header; the strings and the sums follow it.
inline constexpr size_t kBlockHeaderFixed = 52;

// The header of a block of `length` bytes at `data`, with the sums of its chunks. Empty when a
// string is too long to be stored.
std::string encode_block_header(BlockHeader h, const char* data, uint32_t chunk);
// The header's length as its first bytes give it; 0 when they are no header.
uint32_t block_header_length(const char* buf, size_t avail);
// Parses a header of `avail` bytes (at least block_header_length); false when it is damaged.
bool decode_block_header(const char* buf, size_t avail, BlockHeader* h);
// CRC-32 (the folding one, several times faster here than CRC-32C) of `len` bytes.
uint32_t block_sum(const char* data, size_t len);

}  // namespace zarvo::tov::tovfs2
