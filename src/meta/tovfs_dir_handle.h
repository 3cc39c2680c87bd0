// TovfsDirHandle: the state of one open directory: the store listing position and the entries
// fetched but not yet delivered to the kernel. Created by Fs::opendir, driven by
// Fs::readdirplus from any FUSE worker (one read_dir at a time), destroyed by Fs::releasedir.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "meta/open_handle.h"

namespace zarvo::tov::tovfs2 {

class TovfsDirHandle : public OpenHandle {
  public:
    // read_dir's answer when the listing has no entry at the requested offset.
    static constexpr int kEndOfDir = -9999;
    static constexpr int kPageSize = 1000;

    // When the listing began: what it shows is the store as it was then, or later.
    std::chrono::steady_clock::time_point started_at() const { return _start_list_time; }

    struct DirEntry {
        std::string name;  // without any "/"
        struct stat st;
        std::string etag;  // of a listed object, when the listing gave one
    };

    TovfsDirHandle();
    TovfsDirHandle(const TovfsDirHandle&) = delete;
    TovfsDirHandle& operator=(const TovfsDirHandle&) = delete;

    // The entry at directory offset `offset` (entry n of the listing has offset n). With
    // do_clean, entries below offset are dropped first (the kernel has them). Returns 0,
    // kEndOfDir, -EINVAL for an offset outside the buffered window, or list_dir's error. etag,
    // when given, gets the entry's entity tag (empty when the listing had none).
    int read_dir(const std::string& dir_path, int64_t offset, std::string& name, struct stat& st,
                 bool do_clean, std::string* etag = nullptr);

  private:
    // Fetches one page and appends it; 0 or -EIO (the handle is unchanged on failure).
    int list_dir(const std::string& dir_path) REQUIRES(_mutex);
    // Once every entry was handed out (and so entered the inode cache), the listing is
    // complete: lookups of other names in this directory may be answered without the store.
    // Marking at the last page instead would hide entries fetched but not yet handed out.
    void mark_listing_complete(const std::string& dir_path, int64_t delivered) REQUIRES(_mutex);
    // Which of a page's common prefixes name the same entry as a listed object.
    std::vector<bool> shadowed_prefixes(const std::vector<std::string>& keys,
                                        const std::vector<std::string>& prefixes) REQUIRES(_mutex);

    Mutex _mutex;
    std::string _marker GUARDED_BY(_mutex);
    bool _eof GUARDED_BY(_mutex) = false;
    int64_t _offset GUARDED_BY(_mutex) = 0;
    std::deque<DirEntry> _buffer GUARDED_BY(_mutex);
    // Keys of plain objects listed so far whose "key/" may still come: the listing's byte order
    // puts only names that begin with the key and a byte below '/' between the two. A
    // directory of the same name as an object is hidden behind it, as a lookup resolves the
    // name to the object. Each entry is a prefix of the next.
    std::vector<std::string> _shadowing GUARDED_BY(_mutex);
    // Open files created through this mount that the store does not have yet, by name, taken
    // at the first page; those the listing does not show after all end the listing.
    std::map<std::string, struct stat> _unstored GUARDED_BY(_mutex);
    bool _unstored_taken GUARDED_BY(_mutex) = false;
    const std::chrono::steady_clock::time_point _start_list_time;
};

}  // namespace zarvo::tov::tovfs2
