// DiskCache: the files. Opening the directory (its lock, the rebuild of the index, the capacity)
// and the helpers that read and write block files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/util.h"
#include "data/disk_cache.h"
#include "data/disk_cache_block.h"
#include "data/disk_cache_io.h"
#include "kucsdk/util/crypto.h"

namespace zarvo::tov::tovfs2 {

namespace {

// Loops over short writes and retries EINTR; on false, errno is left for write_block_file to
// report.
bool write_all(int fd, const char* buf, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The entries of a directory, without "." and "..".
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    // An unreadable directory yields no names, so rebuild treats it as empty.
    if (d == nullptr) return names;
    while (dirent* ent = ::readdir(d)) {
        const std::string name = ent->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// The header of a block file and what its name and size must be; empty name when damaged.
struct FoundBlock {
    BlockHeader header;
    std::string name;
    int64_t file_size = 0;
    time_t mtime = 0;
};

bool read_found_block(const std::string& path, FoundBlock* found) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ScopeGuard close_fd([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // One read of at most 4096 bytes usually covers the header (a 4 MiB block has 64 sums, 256
    // bytes); a longer one, from a long key, is read again at its full length.
    std::vector<char> head(std::min<size_t>(static_cast<size_t>(st.st_size), 4096));
    if (!pread_all(fd, head.data(), head.size(), 0)) return false;
    const uint32_t len = block_header_length(head.data(), head.size());
    if (len == 0 || len > static_cast<uint64_t>(st.st_size)) return false;
    if (len > head.size()) {
        head.resize(len);
        if (!pread_all(fd, head.data(), len, 0)) return false;
    }
    if (!decode_block_header(head.data(), len, &found->header)) return false;
    const BlockHeader& h = found->header;
    // The file must be exactly header plus block length: a truncated or extended file is refused.
    if (st.st_size != static_cast<off_t>(len + h.length)) return false;
    // The name is recomputed from the header; rebuild compares it with where the file lies, so
    // content under the wrong name is removed.
    found->name = cache_entry_name(h.bucket, h.key, h.etag, h.object_size, h.block);
    found->file_size = st.st_size;
    found->mtime = st.st_mtime;
    return true;
}

}  // namespace

std::string cache_entry_name(const std::string& bucket, const std::string& key,
                             const std::string& etag, int64_t size, int64_t block) {
    // Fields are joined with NUL bytes so that key "a" with etag "bc" and key "ab" with etag "c"
    // give different versions.
    std::string version = bucket;
    for (const std::string* part : {&key, &etag}) {
        version.push_back('\0');
        version += *part;
    }
    version.push_back('\0');
    version += std::to_string(size);
    const std::string digest = sdk::sha256_digest(version);
    static const char* kDigits = "0123456789abcdef";
    std::string id;
    // Sixteen digest bytes give 32 hex digits; the first two name one of 256 shard directories.
    for (size_t i = 0; i < 16 && i < digest.size(); ++i) {
        const auto c = static_cast<unsigned char>(digest[i]);
        id.push_back(kDigits[c >> 4]);
        id.push_back(kDigits[c & 15]);
    }
    return id.substr(0, 2) + "/" + id + "." + std::to_string(block);
}

int64_t cache_disk_bytes(int64_t file_size) {
    const int64_t unit = DiskCache::kDiskUnit;
    // Rounds up to whole units: a file of 4194560 bytes (4 MiB plus a 256-byte header) counts as
    // 1025 units, 4198400 bytes.
    return (file_size + unit - 1) / unit * unit;
}

bool pread_all(int fd, char* buf, size_t len, off_t off) {
    while (len > 0) {
        const ssize_t n = ::pread(fd, buf, len, off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // errno 0 lets callers tell an early end of file from an I/O error.
            errno = 0;
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
        off += n;
    }
    return true;
}

int write_block_file(const std::string& temp_path, const std::string& final_path,
                     const std::string& header, const char* data, int64_t len) {
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // ENOENT means the shard directory is missing; it is made and the open retried once, EEXIST
    // from another writer making it at the same moment being fine.
    if (fd < 0 && errno == ENOENT) {
        // The first block of its shard.
        const std::string shard = dir_of_path(temp_path);
        if (::mkdir(shard.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) return errno;
    // fdatasync before the rename, so the final name never points at data not yet on disk.
    bool ok = write_all(fd, header.data(), header.size()) &&
              write_all(fd, data, static_cast<size_t>(len)) && ::fdatasync(fd) == 0;
    // errno is taken before close can change it.
    int err = ok ? 0 : errno;
    // A failing close also fails a write that otherwise succeeded.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp_path.c_str());
        return err != 0 ? err : EIO;
    }
    return 0;
}

std::unique_ptr<DiskCache> DiskCache::open(const Options& options, std::string* error) {
    const std::string lock_path = options.dir + "/" + kCacheLockFile;
    // Only the flock on this file matters; its content is never used, and O_CREAT makes it on
    // first use.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = fmt::format("cannot create {}: {}", lock_path, std::strerror(errno));
        return nullptr;
    }
    // Held by the open file, which the daemon keeps through its fork into the background.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept before close can overwrite errno.
        const int err = errno;
        ::close(fd);
        *error =
            err == EWOULDBLOCK
                ? fmt::format("cache directory {} is in use by another tovfs2 mount", options.dir)
                : fmt::format("cannot lock {}: {}", lock_path, std::strerror(err));
        return nullptr;
    }
    const std::string data = options.dir + "/" + kCacheDataDir;
    // EEXIST is the normal case when a directory is opened again.
    if (::mkdir(data.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = fmt::format("cannot create {}: {}", data, std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<DiskCache> cache(new DiskCache(options, fd));
    // The index must be rebuilt first: the capacity ceiling below counts _held.
    cache->rebuild();

    std::vector<std::string> victims;
    Stats st;
    {
        MutexLock lock(cache->_mtx);
        struct statvfs vfs {};
        if (::statvfs(options.dir.c_str(), &vfs) == 0) {
            // What the cache holds counts as free: it is the cache's to reuse.
            const auto free_bytes =
                static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
            // Example: 5 GiB free and 1 GiB held give a ceiling of 5.7 GiB, below a 10 GiB
            // capacity, so it is lowered. When statvfs fails the configured capacity stays.
            const int64_t ceiling = (free_bytes + cache->_held) / 100 * 95;
            if (ceiling < cache->_capacity) {
                LOG_WARN(
                    "[DISK_CACHE] cache_size lowered to {} bytes: 95% of the space free for "
                    "{}",
                    ceiling, options.dir);
                cache->_capacity = std::max<int64_t>(ceiling, 0);
            }
        }
        // With need 0 this only evicts until the held bytes fit a capacity that may just have been
        // lowered.
        cache->make_room(0, &victims);
        st = {cache->_held, static_cast<int64_t>(cache->_entries.size()), cache->_capacity};
    }
    // Victims are chosen under the lock but unlinked after it is released.
    cache->remove_files(victims);
    LOG_INFO("[DISK_CACHE] {}: {} blocks, {} bytes held, capacity {} bytes", options.dir, st.blocks,
             st.bytes, st.capacity);
    return cache;
}

void DiskCache::rebuild() {
    const std::string data = _dir + "/" + kCacheDataDir;
    std::vector<FoundBlock> found;
    int temp = 0;
    int damaged = 0;
    for (const std::string& shard : list_dir(data)) {
        const std::string shard_path = data + "/" + shard;
        for (const std::string& file : list_dir(shard_path)) {
            const std::string path = shard_path + "/" + file;
            // Any name containing the mark is a leftover of a write that never reached its rename.
            if (file.find(kCacheTempMark) != std::string::npos) {
                ::unlink(path.c_str());  // half written by a daemon that was killed
                ++temp;
                continue;
            }
            FoundBlock block;
            // Unreadable, damaged and misplaced files are all deleted, so the next open does not
            // meet them again.
            if (!read_found_block(path, &block) || block.name != shard + "/" + file) {
                ::unlink(path.c_str());
                ++damaged;
                continue;
            }
            found.push_back(std::move(block));
        }
    }
    // Least recently written first, so that the newest end up at the front of the use order.
    std::sort(found.begin(), found.end(),
              [](const FoundBlock& a, const FoundBlock& b) { return a.mtime < b.mtime; });
    MutexLock lock(_mtx);
    for (FoundBlock& block : found) {
        Entry entry;
        entry.object = block.header.bucket + std::string(1, '\0') + block.header.key;
        entry.object_size = block.header.object_size;
        // Counted at the file's size on disk, header included, the same rounding store uses for
        // its reservations.
        entry.disk_bytes = cache_disk_bytes(block.file_size);
        add_entry(block.name, std::move(entry));
    }
    if (temp > 0 || damaged > 0) {
        LOG_WARN("[DISK_CACHE] {}: removed {} half-written and {} damaged block files", _dir, temp,
                 damaged);
    }
}

}  // namespace zarvo::tov::tovfs2
