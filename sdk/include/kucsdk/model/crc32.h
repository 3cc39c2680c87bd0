// CRC-32 (IEEE) and CRC-32C (Castagnoli) of upload bodies, fed chunk by chunk. Uses the
// CPU's carry-less multiply and CRC instructions when present, else portable code.
// Stateless functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarvo::tov::sdk::crc {

// Both take and return the finished CRC value (0 for no data), so that
// crc = update(crc, chunk) may be repeated over consecutive chunks.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);
uint32_t crc32c_update(uint32_t crc, const void* data, size_t len);

}  // namespace zarvo::tov::sdk::crc
