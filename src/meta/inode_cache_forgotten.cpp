// Forgotten names of the inode cache: what the cache keeps of inodes the kernel forgot, in a list
// bounded by cfg._meta_forgotten_max from the most to the least recently forgotten, and how a
// lookup brings one back, how renames carry them along and how their removal tells the parent's
// listing that it is no longer complete.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "config/cfg.h"
#include "meta/inode_cache.h"

namespace zarvo::tov::tovfs2 {

namespace {

bool below(const std::string& prefix, const std::string& key) {
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

TovfsInodePtr InodeCache::revive_locked(const std::string& key) {
    auto it = _forgotten.find(key);
    if (it == _forgotten.end()) return nullptr;
    Forgotten& f = it->second;
    auto inode = std::make_shared<TovfsInode>(f.ino, key, f.kept);
    unlink_forgotten_locked(&f);
    _forgotten.erase(it);
    return add_inode_unlocked(std::move(inode));
}

void InodeCache::keep_forgotten_locked(const std::string& key, uint64_t ino,
                                       TovfsInode::Kept&& kept) {
    drop_forgotten_locked(key);
    auto [it, inserted] = _forgotten.try_emplace(key);
    Forgotten& f = it->second;
    f.ino = ino;
    f.kept = std::move(kept);
    f.key = &it->first;
    f.older = _forgotten_newest;
    if (_forgotten_newest != nullptr) _forgotten_newest->newer = &f;
    _forgotten_newest = &f;
    if (_forgotten_oldest == nullptr) _forgotten_oldest = &f;

    trim_forgotten_locked(static_cast<size_t>(std::max<int64_t>(cfg._meta_forgotten_max, 0)));
}

void InodeCache::trim_forgotten(size_t keep) {
    WriteLock lk(_mtx);
    trim_forgotten_locked(keep);
}

void InodeCache::trim_forgotten_locked(size_t keep) {
    while (_forgotten_oldest != nullptr && _forgotten.size() > keep) {
        const std::string gone = *_forgotten_oldest->key;
        drop_forgotten_locked(gone);
        expire_parent_listing_locked(gone);
    }
}

void InodeCache::drop_forgotten_locked(const std::string& key) {
    if (_forgotten.empty()) return;
    auto it = _forgotten.find(key);
    if (it == _forgotten.end()) return;
    unlink_forgotten_locked(&it->second);
    _forgotten.erase(it);
}

void InodeCache::unlink_forgotten_locked(Forgotten* f) {
    // What points at f from the newer side now points past it, and so from the older side.
    (f->newer != nullptr ? f->newer->older : _forgotten_newest) = f->older;
    (f->older != nullptr ? f->older->newer : _forgotten_oldest) = f->newer;
    f->newer = f->older = nullptr;
}

void InodeCache::move_forgotten_locked(const std::string& src, const std::string& dst,
                                       bool subtree) {
    if (_forgotten.empty()) return;
    std::vector<std::pair<std::string, std::string>> moves{{src, dst}};
    if (subtree) {
        const std::string sp = src + "/";
        for (const auto& [key, f] : _forgotten) {
            if (below(sp, key)) moves.emplace_back(key, dst + key.substr(src.size()));
        }
    }
    for (const auto& [from, to] : moves) {
        auto it = _forgotten.find(from);
        if (it == _forgotten.end()) continue;
        // What was forgotten under the new name is replaced. The entry keeps its place in the
        // list (the node is reused); only its key changes.
        drop_forgotten_locked(to);
        it = _forgotten.find(from);
        auto node = _forgotten.extract(it);
        node.key() = to;
        auto res = _forgotten.insert(std::move(node));
        res.position->second.key = &res.position->first;
    }
}

void InodeCache::expire_parent_listing_locked(const std::string& key) {
    if (cfg._dir_expires.load() <= 0) return;
    const size_t slash = key.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string parent = key.substr(0, slash);
    if (auto it = _path_cache_map.find(parent); it != _path_cache_map.end()) {
        it->second->set_dir_cache_expired();
    } else if (auto fit = _forgotten.find(parent); fit != _forgotten.end()) {
        fit->second.kept.dir_listed_until = TovfsInode::Clock::now();
    }
}

}  // namespace zarvo::tov::tovfs2
