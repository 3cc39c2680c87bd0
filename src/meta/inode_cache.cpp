/*
 * Keeps two indexes of the same shared inodes under the shared mutex _mtx: one by number and one
 * by key. Each ref call adds a lookup reference. When unref takes the count below 1, delete_inode
 * removes the inode, and it may keep the inode as a forgotten name that take_ref or revive_locked
 * later brings back with the same number. Files unlinked while open sit in _unlinked to hide their
 * names, and files created but not yet stored sit in _unstored. Store requests such as HEAD,
 * unlink and close run without _mtx, and after relocking each method checks the maps again before
 * changing them.
 */
#include "meta/inode_cache.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "config/cfg.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "meta/fs_util.h"
#include "tov/tov_ops.h"

namespace zarvo::tov::tovfs2 {

InodeCache g_inode_cache;

InodeCache::~InodeCache() {
    // Open inodes are collected under the lock and closed outside it.
    std::vector<TovfsInodePtr> open;
    {
        WriteLock lk(_mtx);
        for (auto& [ino, inode] : _ino_cache_map) {
            if (inode->has_fh()) open.push_back(inode);
        }
    }
    // Closing uploads what is pending; it runs without _mtx like every store request.
    for (auto& inode : open) inode->do_close(inode->fh());
    WriteLock lk(_mtx);
    _path_cache_map.clear();
    _ino_cache_map.clear();
    _forgotten.clear();
    // Both list ends pointed into _forgotten's entries, which are gone now.
    _forgotten_newest = _forgotten_oldest = nullptr;
}

TovfsInodePtr InodeCache::get(uint64_t ino) const {
    SharedLock lk(_mtx);
    auto it = _ino_cache_map.find(ino);
    // The returned shared pointer keeps the inode alive for the caller even if another thread
    // removes it from the map.
    return it == _ino_cache_map.end() ? nullptr : it->second;
}

TovfsInodePtr InodeCache::get(const std::string& key) const {
    SharedLock lk(_mtx);
    auto it = _path_cache_map.find(key);
    return it == _path_cache_map.end() ? nullptr : it->second;
}

bool InodeCache::is_valid(uint64_t ino) const {
    SharedLock lk(_mtx);
    return _ino_cache_map.count(ino) != 0;
}

std::string InodeCache::key_of(uint64_t ino) const {
    auto inode = get(ino);
    return inode ? inode->key() : "unknown";
}

bool InodeCache::is_unlinked_name_locked(const std::string& key,
                                         const TovfsInode::Clock::time_point* listed_at) const {
    // This is the fast path for the common case where nothing has been unlinked.
    if (_unlinked.empty()) return false;
    auto it = _unlinked.find(key);
    if (it == _unlinked.end()) return false;
    const TovfsInode& inode = *it->second;
    // While the object still exists, the name is hidden from every lookup and listing.
    if (!inode.unlink_finished()) return true;
    // The release deletes the object after close(2) returned: a listing sent before that
    // delete was answered may still name it.
    return listed_at != nullptr && *listed_at <= inode.unlink_done_at();
}

bool InodeCache::is_unlinked_name(const std::string& key) const {
    SharedLock lk(_mtx);
    return is_unlinked_name_locked(key);
}

void InodeCache::forget_unlinked(const std::string& key, bool keep_object) {
    TovfsInodePtr kept;
    {
        WriteLock lk(_mtx);
        auto it = _unlinked.find(key);
        if (it == _unlinked.end()) return;
        // keep_object matters only while the last close has not yet deleted the object.
        if (keep_object && !it->second->unlink_finished()) {
            it->second->keep_object_at_close();
            kept = it->second;
        }
        // The name is erased in every case, so lookups and listings show it again.
        _unlinked.erase(it);
    }
    // A last close deleting the object right now, or a store or an append of it, ends before
    // the name is used again.
    if (kept) kept->stop_storing();
}

TovfsInodePtr InodeCache::unlinked_file(const std::string& key) const {
    SharedLock lk(_mtx);
    auto it = _unlinked.find(key);
    // A file whose unlink has already finished yields null.
    return it != _unlinked.end() && !it->second->unlink_finished() ? it->second : nullptr;
}

TovfsInodePtr InodeCache::take_ref(const std::string& key, bool* revived) {
    if (revived) *revived = false;
    {
        SharedLock lk(_mtx);
        auto it = _path_cache_map.find(key);
        if (it != _path_cache_map.end()) {
            it->second->inc_ref_count();
            return it->second;
        }
        // A key that is neither cached nor forgotten returns null without taking the write lock.
        if (_forgotten.count(key) == 0) return nullptr;
    }
    // The shared lock was released, so another thread may have cached or revived the key in
    // between; the lookup repeats under the write lock.
    WriteLock lk(_mtx);
    auto it = _path_cache_map.find(key);
    if (it != _path_cache_map.end()) {
        it->second->inc_ref_count();
        return it->second;
    }
    TovfsInodePtr inode = revive_locked(key);
    if (revived) *revived = inode != nullptr;
    return inode;
}

std::pair<TovfsInodePtr, int> InodeCache::ref_cache(const std::string& key) {
    TovfsInodePtr inode = take_ref(key);
    if (!inode) return {nullptr, 0};
    int rc = inode->refresh_attr(false);
    if (rc != 0) {
        if (rc == -ENOENT) {
            LOG_WARN("cached path: {} not exist, maybe unlinked", key);
            // Passing the inode erases the key entry only if it still points here, not a newer
            // inode under the same key.
            remove_path(key, inode.get());
        }
        // Gives back the reference take_ref added; this may drop the inode.
        unref(inode->ino(), 1);
        return {nullptr, rc};
    }
    return {inode, 0};
}

TovfsInodePtr InodeCache::ref(const std::string& key, int* err, bool refresh) {
    {
        bool revived = false;
        TovfsInodePtr inode = take_ref(key, &revived);
        if (!inode) {
            SharedLock lk(_mtx);
            // An uncached name of a file unlinked while open is reported absent without a HEAD,
            // because its object still exists in the store.
            if (is_unlinked_name_locked(key)) {
                if (err) *err = -ENOENT;
                return nullptr;
            }
        }
        if (inode) {
            // A name the kernel holds is taken as it is; one it had forgotten is only as good
            // as its attributes are fresh.
            if (!refresh && !revived) return inode;
            int rc = inode->refresh_attr(false);
            if (rc == 0) return inode;
            if (rc == -ENOENT) {
                LOG_WARN("cached path: {} not exist, maybe unlinked", key);
                remove_path(key, inode.get());
            }
            unref(inode->ino(), 1);
            if (err) *err = rc;
            return nullptr;
        }
    }

    sdk::ObjectMetaData meta;
    bool is_dir_obj = false;
    bool is_prefix = false;
    // The HEAD runs without _mtx, as every store request does.
    Err herr = g_tov_ops->head_object(key, &meta, is_dir_obj, is_prefix);
    if (!herr.ok()) {
        if (herr.code != -ENOENT) {
            LOG_ERROR("head object failed: bucket key={} {}", key, herr);
        } else {
            // The recorded absence lets an immediately following mkdir skip asking again.
            note_absent(key);
        }
        if (err) *err = herr.code;
        return nullptr;
    }

    // Another thread may have cached or revived the key during the HEAD, and that inode is reused
    // so the number stays unique per key.
    WriteLock lk(_mtx);
    auto it = _path_cache_map.find(key);
    TovfsInodePtr known;
    if (it != _path_cache_map.end()) {
        known = it->second;
        known->inc_ref_count();
    } else {
        // Forgotten meanwhile: the same inode, with its number.
        known = revive_locked(key);
    }
    if (known) {
        // A prefix with no object of its own gets default attributes as a 0777 directory.
        if (is_prefix) {
            struct stat st;
            FsUtil::init_default_stat(&st);
            st.st_mode = S_IFDIR | 0777;
            known->update_meta(st);
        } else {
            known->update_meta(meta, is_dir_obj);
        }
        return known;
    }
    const uint64_t ino = alloc_ino();
    TovfsInodePtr inode = is_prefix ? std::make_shared<TovfsInode>(ino, key, S_IFDIR | 0777)
                                    : std::make_shared<TovfsInode>(ino, key, meta, is_dir_obj);
    return add_inode_unlocked(std::move(inode));
}

TovfsInodePtr InodeCache::ref_create(const std::string& key, int mode, uid_t uid, gid_t gid,
                                     int& err) {
    TovfsInodePtr old;
    TovfsInodePtr made;
    {
        WriteLock lk(_mtx);
        auto it = _path_cache_map.find(key);
        if (it != _path_cache_map.end()) {
            it->second->inc_ref_count();
            return it->second;
        }
        // A revived forgotten name comes back with its reference, and err is left untouched.
        if (TovfsInodePtr known = revive_locked(key)) return known;
        // From here on every return reports -ENOENT, both the refusal of a non-regular type and a
        // new file's inode.
        err = -ENOENT;
        if (!S_ISREG(static_cast<mode_t>(mode))) return nullptr;
        // The new file's object replaces the one an unlinked open file still keeps.
        if (auto uit = _unlinked.find(key); uit != _unlinked.end()) {
            old = uit->second;
            old->keep_object_at_close();
            _unlinked.erase(uit);
        }
        auto inode =
            std::make_shared<TovfsInode>(alloc_ino(), key, static_cast<mode_t>(mode), uid, gid);
        // Listings find the file through _unstored (open_unstored_below) before its object exists.
        inode->set_unstored(true);
        _unstored.emplace(inode->ino(), inode);
        made = add_inode_unlocked(std::move(inode));
    }
    // The unlinked file's last close may be deleting its object at this moment, or a close(2)
    // storing it: the new file is stored only after them, which would take it otherwise.
    if (old) old->stop_storing();
    return made;
}

TovfsInodePtr InodeCache::ref_new_dir(const std::string& key, mode_t mode, uid_t uid, gid_t gid) {
    WriteLock lk(_mtx);
    auto it = _path_cache_map.find(key);
    if (it != _path_cache_map.end()) {
        it->second->inc_ref_count();
        return it->second;
    }
    // A HEAD of the new marker would report what it was written with: its mode and owner, size
    // 0, the creation time.
    return add_inode_unlocked(
        std::make_shared<TovfsInode>(alloc_ino(), key, S_IFDIR | (mode & 07777), uid, gid));
}

TovfsInodePtr InodeCache::ref_from_read_dir(const std::string& key, const struct stat& st,
                                            TovfsInode::Clock::time_point listed_at, int* err,
                                            const std::string& etag) {
    {
        WriteLock lk(_mtx);
        auto it = _path_cache_map.find(key);
        if (it != _path_cache_map.end()) {
            // A listing refreshes a cached inode's attributes, stamped with when the listing
            // began.
            it->second->update_meta(st, listed_at, etag);
            it->second->inc_ref_count();
            return it->second;
        }
        if (TovfsInodePtr known = revive_locked(key)) {
            known->update_meta(st, listed_at, etag);
            return known;
        }
        // A non-empty file or a directory can be built from the listing alone, unless a listing
        // begun at listed_at must hide the name.
        if (st.st_size != 0 || S_ISDIR(st.st_mode)) {
            if (is_unlinked_name_locked(key, &listed_at)) {
                if (err) *err = -ENOENT;
                return nullptr;
            }
            auto inode = std::make_shared<TovfsInode>(alloc_ino(), key, st);
            // The constructor takes only the stat, so the entity tag is added through update_meta.
            if (!etag.empty()) inode->update_meta(st, listed_at, etag);
            return add_inode_unlocked(std::move(inode));
        }
    }
    // An empty object's listing entry lacks its stored mode and time: build it from a HEAD.
    return ref(key, err, true);
}

void InodeCache::unref(uint64_t ino, int64_t count) {
    TovfsInodePtr inode = get(ino);
    if (!inode) return;
    LOG_DEBUG("key={} count={}", inode->key(), count);
    // delete_inode checks the count again under _mtx, so a reference taken meanwhile keeps the
    // inode.
    if (inode->dec_ref_count(count) < 1) {
        TovfsInodePtr dropped = delete_inode(ino);
        // dropped (if any) is destroyed here, after _mtx was released.
    }
}

void InodeCache::unref(const TovfsInodePtr& inode) {
    if (inode) unref(inode->ino(), 1);
}

void InodeCache::note_absent(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    WriteLock lk(_mtx);
    // Pruning only starts at 1024 entries and removes only those older than kRecentAbsenceMs, so
    // the map can grow past 1024 when all entries are recent.
    if (_absent.size() >= 1024) {
        std::erase_if(_absent, [&](const auto& e) { return now - e.second > kRecentAbsenceMs; });
    }
    _absent[key] = now;
}

bool InodeCache::absent_just_now(const std::string& key) {
    WriteLock lk(_mtx);
    auto it = _absent.find(key);
    if (it == _absent.end()) return false;
    // An answer at most 1000 ms old counts.
    const bool recent = std::chrono::steady_clock::now() - it->second <= kRecentAbsenceMs;
    _absent.erase(it);  // one creation per answer
    return recent;
}

void InodeCache::child_stored(const std::string& key) {
    const size_t slash = key.rfind('/');
    // "a/b/c" confirms "a/b". A key without a slash, or with only a leading one such as "/x", has
    // no parent to confirm.
    if (slash == std::string::npos || slash == 0) return;
    if (TovfsInodePtr parent = get(key.substr(0, slash))) parent->confirm_exists();
}

void InodeCache::file_stored(TovfsInode& inode) {
    // A file that was already stored, or never unstored, needs no lock.
    if (!inode.is_unstored()) return;
    inode.set_unstored(false);
    WriteLock lk(_mtx);
    _unstored.erase(inode.ino());
}

void InodeCache::file_not_stored(TovfsInode& inode) {
    if (!inode.is_unstored()) return;
    const std::string key = inode.key();
    WriteLock lk(_mtx);
    _unstored.erase(inode.ino());
    auto it = _path_cache_map.find(key);
    // The key entry is erased only if it still belongs to this inode. The number stays cached
    // until the kernel's references are given back.
    if (it != _path_cache_map.end() && it->second.get() == &inode) _path_cache_map.erase(it);
}

std::vector<TovfsInodePtr> InodeCache::open_unstored_below(const std::string& prefix,
                                                           bool direct_only) {
    std::vector<TovfsInodePtr> found;
    SharedLock lk(_mtx);
    for (const auto& [ino, weak] : _unstored) {
        TovfsInodePtr inode = weak.lock();
        // Only files that are open or closing count, and none that is unlinked or deleted.
        if (!inode || !inode->is_unstored() || !(inode->has_fh() || inode->is_closing()) ||
            inode->is_unlinked() || inode->is_deleted()) {
            continue;
        }
        const std::string key = inode->get_key();
        // The key must be strictly longer than the prefix and start with it: "d/" matches "d/f"
        // but not "d/".
        if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
        // With direct_only, "d/f" is kept and "d/e/f" is skipped.
        if (direct_only && key.find('/', prefix.size()) != std::string::npos) continue;
        found.push_back(std::move(inode));
    }
    return found;
}

std::vector<std::string> InodeCache::unlinked_below(const std::string& prefix) const {
    std::vector<std::string> keys;
    SharedLock lk(_mtx);
    for (const auto& [key, inode] : _unlinked) {
        if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
            is_unlinked_name_locked(key)) {
            keys.push_back(key);
        }
    }
    return keys;
}

int InodeCache::unlink(const std::string& key) {
    TovfsInodePtr inode;
    {
        WriteLock lk(_mtx);
        auto it = _path_cache_map.find(key);
        // An uncached key returns 0 without any store request.
        if (it == _path_cache_map.end()) return 0;
        inode = it->second;
        _path_cache_map.erase(it);
        const auto now = TovfsInode::Clock::now();
        // Each unlink also sweeps out finished unlinks older than kUnlinkedGrace (60 s).
        for (auto uit = _unlinked.begin(); uit != _unlinked.end();) {
            const TovfsInode& gone = *uit->second;
            const bool old = gone.unlink_finished() && now - gone.unlink_done_at() > kUnlinkedGrace;
            uit = old ? _unlinked.erase(uit) : std::next(uit);
        }
        // Hidden from lookups and listings from now on, also while the inode decides whether
        // the object goes now or at its last close.
        _unlinked[key] = inode;
    }
    // The delete runs without _mtx, while _unlinked already hides the name.
    int rc = inode->do_file_unlink();
    // A deferred delete leaves the name in _unlinked until the file's last close.
    if (rc == TovfsInode::kUnlinkDeferred) return 0;
    WriteLock lk(_mtx);
    // A create under the same key may have replaced or removed the entry meanwhile; only this
    // inode's entry is erased.
    if (auto uit = _unlinked.find(key); uit != _unlinked.end() && uit->second == inode) {
        _unlinked.erase(uit);
    }
    // On failure the key entry comes back, but try_emplace does not displace an inode created
    // under the key meanwhile.
    if (rc != 0) _path_cache_map.try_emplace(key, inode);
    return rc;
}

TovfsInodePtr InodeCache::delete_inode(uint64_t ino) {
    WriteLock lk(_mtx);
    auto it = _ino_cache_map.find(ino);
    if (it == _ino_cache_map.end()) return nullptr;
    TovfsInodePtr inode = it->second;
    // A take_ref since the caller's decrement keeps the inode cached.
    if (inode->ref_count() > 0) return nullptr;
    _ino_cache_map.erase(it);
    _unstored.erase(ino);
    const std::string key = inode->key();
    auto pit = _path_cache_map.find(key);
    // The key entry is touched only if it is still this inode's. After a replace the key belongs
    // to another inode, and no forgotten name is kept for it.
    if (pit != _path_cache_map.end() && pit->second == inode) {
        _path_cache_map.erase(pit);
        TovfsInode::Kept kept;
        // The name is kept only when the forgotten cap is above 0 and the inode fills kept.
        if (cfg._meta_forgotten_max.load() > 0 && inode->keep(&kept)) {
            keep_forgotten_locked(key, ino, std::move(kept));
        } else if (!inode->is_deleted()) {
            // The name leaves the cache although it may exist, so the parent's listing can no
            // longer vouch for absences.
            expire_parent_listing_locked(key);
        }
    }
    // Returned so that the caller destroys it after _mtx is released.
    return inode;
}

void InodeCache::remove_path(const std::string& key, TovfsInode* expect) {
    WriteLock lk(_mtx);
    // With no expected inode, a forgotten name under the key is dropped as well.
    if (expect == nullptr) drop_forgotten_locked(key);
    auto it = _path_cache_map.find(key);
    if (it == _path_cache_map.end()) return;
    if (expect == nullptr || it->second.get() == expect) _path_cache_map.erase(it);
}

void InodeCache::remove_idle_path(const std::string& key) {
    WriteLock lk(_mtx);
    drop_forgotten_locked(key);
    auto it = _path_cache_map.find(key);
    // An inode with an open file handle keeps its key entry.
    if (it != _path_cache_map.end() && !it->second->has_fh()) _path_cache_map.erase(it);
}

TovfsInodePtr InodeCache::add_inode_unlocked(TovfsInodePtr inode) {
    const std::string key = inode->key();
    // Dropping the forgotten name first keeps a kept name out of the key index.
    drop_forgotten_locked(key);
    // Any entry already under this key is overwritten.
    _path_cache_map[key] = inode;
    _ino_cache_map[inode->ino()] = inode;
    return inode;
}

bool InodeCache::is_open_locked(const std::string& path) const {
    auto it = _path_cache_map.find(path);
    return it != _path_cache_map.end() && it->second->has_fh();
}

size_t InodeCache::ino_count() const {
    SharedLock lk(_mtx);
    return _ino_cache_map.size();
}

size_t InodeCache::path_count() const {
    SharedLock lk(_mtx);
    return _path_cache_map.size();
}

size_t InodeCache::forgotten_count() const {
    SharedLock lk(_mtx);
    return _forgotten.size();
}

}  // namespace zarvo::tov::tovfs2
