/*
 * Serves a directory listing to the kernel by offset from a window of buffered entries held under
 * _mutex. read_dir answers from the window and, when the offset lies past it, calls list_dir,
 * which fetches one page of keys and common prefixes from the store, turns them into entries and
 * drops prefixes that shadowed_prefixes finds hidden behind a same-named object. Files open in the
 * inode cache but not yet stored are taken at the first page and appended once the listing ends,
 * unless the store listed them first. When read_dir runs past the last entry,
 * mark_listing_complete extends the directory's cache lifetime from the listing's start.
 */
#include "meta/tovfs_dir_handle.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "config/cfg.h"
#include "meta/fs_util.h"
#include "meta/inode_cache.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

namespace {

// The entry name of a listed key or common prefix, or empty when it yields no entry: the
// directory's own marker, and names the kernel cannot take ("." and "..", or a "/" inside,
// which keys like "dir//x" produce).
std::string entry_name(const std::string& dir_path, const std::string& key) {
    std::string name;
    // An empty dir_path is the root, so keys are used whole.
    if (dir_path.empty()) {
        name = key;
    } else {
        // For dir_path "a", key "a/" (the marker) gives empty, "a/b/" gives "b", and "a//x" gives
        // "/x", rejected below.
        if (key.size() <= dir_path.size() + 1) return {};
        name = key.substr(dir_path.size() + 1);
    }
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name == "." || name == ".." || name.find('/') != std::string::npos) return {};
    return name;
}

}  // namespace

TovfsDirHandle::TovfsDirHandle()
    : OpenHandle(Kind::kDir), _start_list_time(std::chrono::steady_clock::now()) {}

int TovfsDirHandle::read_dir(const std::string& dir_path, int64_t offset, std::string& name,
                             struct stat& st, bool do_clean, std::string* etag) {
    MutexLock lk(_mutex);
    // Accepted offsets run from _offset to one past the last buffered entry: with _offset 10 and
    // five entries, 10 to 15 pass and 9 or 16 fail.
    if (offset < _offset || offset > _offset + static_cast<int64_t>(_buffer.size())) {
        LOG_WARN("invalid offset={} current_offset={}", offset, _offset);
        return -EINVAL;
    }
    if (do_clean) {
        // After this the entry at offset sits at the front of the window.
        _buffer.erase(_buffer.begin(), _buffer.begin() + (offset - _offset));
        _offset = offset;
    }
    // A page whose every name is filtered out adds nothing, so the loop fetches again until the
    // offset is buffered or the listing ends.
    for (;;) {
        if (offset < _offset + static_cast<int64_t>(_buffer.size())) {
            const DirEntry& e = _buffer[offset - _offset];
            name = e.name;
            st = e.st;
            if (etag != nullptr) *etag = e.etag;
            return 0;
        }
        if (_eof) {
            // offset here counts the entries delivered, so an empty directory passes 0 and is not
            // marked.
            mark_listing_complete(dir_path, offset);
            return kEndOfDir;
        }
        int rc = list_dir(dir_path);
        if (rc != 0) return rc;
    }
}

int TovfsDirHandle::list_dir(const std::string& dir_path) {
    // Taken once, at the first page: files created later are not added to this listing.
    if (!_unstored_taken) {
        _unstored_taken = true;
        const std::string prefix = dir_path.empty() ? std::string() : dir_path + "/";
        for (const TovfsInodePtr& inode : g_inode_cache.open_unstored_below(prefix, true)) {
            struct stat st {};
            inode->stat(&st);
            _unstored.emplace(inode->get_key().substr(prefix.size()), st);
        }
    }
    // Exactly one store request per page: the paged listing would top a page up with a second
    // request whenever the page lost its first entry to the directory's own marker.
    ListResult page;
    int rc = g_tov_ops->client()->list_objects(dir_path, kPageSize, _marker, "/", &page);
    if (rc != 0) {
        LOG_WARN("readdir: key={} list_objects failed err={}", dir_path, std::strerror(-rc));
        return -EIO;
    }
    std::vector<std::string>& items = page.keys;
    std::vector<std::string>& prefixes = page.common_prefixes;
    std::vector<ObjectStat>& stats = page.stats;
    // An untruncated page ends the listing with an empty marker.
    std::string marker = page.truncated ? page.next_marker : std::string();
    if (page.truncated && marker.empty()) {
        // No marker from the service: continue after the last name of this page.
        if (!items.empty()) marker = items.back();
        // Keys and prefixes share one sort order, so the later of the two last names is where the
        // next page starts.
        if (!prefixes.empty() && prefixes.back() > marker) marker = prefixes.back();
    }
    // A truncated page with no new marker would refetch the same page forever.
    if (page.truncated && (marker.empty() || marker == _marker)) {
        LOG_WARN("readdir: key={} listing does not advance at marker={}", dir_path, _marker);
        return -EIO;
    }
    _marker = marker;
    if (_marker.empty()) _eof = true;

    struct stat dir_st;
    FsUtil::init_default_stat(&dir_st);
    dir_st.st_mode = S_IFDIR | 0777;
    dir_st.st_size = 4096;
    const std::vector<bool> hidden = shadowed_prefixes(items, prefixes);
    for (size_t i = 0; i < prefixes.size(); ++i) {
        std::string name = entry_name(dir_path, prefixes[i]);
        if (name.empty()) continue;
        if (hidden[i]) {
            LOG_DEBUG("readdir: {} is both an object and a directory, listed as the object",
                      prefixes[i]);
            continue;
        }
        // A name the store listed is dropped here so it is not appended a second time at the end.
        if (!_unstored.empty()) _unstored.erase(name);
        _buffer.push_back({std::move(name), dir_st, std::string()});
    }
    for (size_t i = 0; i < items.size(); ++i) {
        std::string name = entry_name(dir_path, items[i]);
        if (name.empty()) continue;
        if (!_unstored.empty()) _unstored.erase(name);
        // stats is indexed in step with keys.
        if (i < stats.size()) {
            _buffer.push_back({std::move(name), FsUtil::list_stat(stats[i]), stats[i].etag});
        } else {
            // Without its listing stat the entry is built from a HEAD (size 0, not a dir).
            struct stat st = dir_st;
            st.st_mode = S_IFREG | 0666;
            st.st_size = 0;
            _buffer.push_back({std::move(name), st, std::string()});
        }
    }
    if (_eof) {
        // Appended after every listed entry, so these take the highest offsets.
        for (auto& [name, st] : _unstored) _buffer.push_back({name, st, std::string()});
        _unstored.clear();
    }
    return 0;
}

std::vector<bool> TovfsDirHandle::shadowed_prefixes(const std::vector<std::string>& keys,
                                                    const std::vector<std::string>& prefixes) {
    // Both lists in the listing's byte order, walked together.
    std::vector<bool> hidden(prefixes.size(), false);
    size_t k = 0;
    size_t p = 0;
    // Merges the two sorted lists in listing order; _shadowing is a member and carries over from
    // page to page, so a key at the end of one page can hide a prefix on the next.
    while (k < keys.size() || p < prefixes.size()) {
        const bool take_key = p == prefixes.size() || (k < keys.size() && keys[k] < prefixes[p]);
        const std::string& next = take_key ? keys[k] : prefixes[p];
        while (!_shadowing.empty()) {
            const std::string& top = _shadowing.back();
            // Names between key "a" and "a/" start with "a" and a byte at or below '/', as "a.txt"
            // does, so "a" stays; "ab" pops it.
            if (next.size() > top.size() && next.compare(0, top.size(), top) == 0 &&
                static_cast<unsigned char>(next[top.size()]) <= '/') {
                break;
            }
            _shadowing.pop_back();
        }
        if (take_key) {
            _shadowing.push_back(keys[k++]);
        } else {
            // With "a" on top, prefix "a/" is one byte longer and ends in '/', so it is hidden.
            hidden[p] = !_shadowing.empty() && next.size() == _shadowing.back().size() + 1 &&
                        next.back() == '/';
            ++p;
        }
    }
    return hidden;
}

void TovfsDirHandle::mark_listing_complete(const std::string& dir_path, int64_t delivered) {
    if (cfg._dir_expires <= 0 || delivered == 0) return;
    if (auto inode = g_inode_cache.get(dir_path)) {
        // Expiry is counted from when the listing began, and only moves later.
        inode->update_dir_cache_expire_time(_start_list_time);
    }
}

}  // namespace zarvo::tov::tovfs2
