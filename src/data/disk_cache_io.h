// File helpers of the disk cache, shared by its index (disk_cache.cpp) and its opening
// (disk_cache_files.cpp). Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvo::tov::tovfs2 {

// Below the cache directory: the lock file, and the block files in 256 shard directories.
inline constexpr const char* kCacheLockFile = "lock";
inline constexpr const char* kCacheDataDir = "data";
// Marks a block file being written; what a killed daemon left with it is removed at open.
inline constexpr const char* kCacheTempMark = ".tmp";

// The name of a block below the data directory: "XX/ID.N", with ID a digest of the object
// version and XX its first two digits, N the block.
std::string cache_entry_name(const std::string& bucket, const std::string& key,
                             const std::string& etag, int64_t size, int64_t block);
// The space a file of `file_size` bytes takes, in whole units of DiskCache::kDiskUnit.
int64_t cache_disk_bytes(int64_t file_size);
// Reads exactly len bytes at off; false on an error (errno set) or an early end (errno 0).
bool pread_all(int fd, char* buf, size_t len, off_t off);
// Writes header and data to temp_path, syncs and renames it to final_path, making the shard
// directory when needed. 0 or an errno value; the temporary file is gone after a failure.
int write_block_file(const std::string& temp_path, const std::string& final_path,
                     const std::string& header, const char* data, int64_t len);

}  // namespace zarvo::tov::tovfs2
