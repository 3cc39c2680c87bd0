/*
 * Keeps every bucket as a sorted map from key to shared object, with DiskStore mirroring each
 * change when one is configured. The store-wide mutex guards only the bucket table; each operation
 * looks up its bucket, then takes that bucket's shared_mutex, shared for head and list and
 * exclusive for changes. The *_locked helpers and ensure_parents expect that exclusive lock to be
 * held and write to disk before touching the map, so a disk failure leaves that key's entry
 * unchanged. In hierarchical buckets directories are objects whose key ends in '/', and the sorted
 * order puts a directory's descendants in one contiguous range right after it.
 */
#include "store.h"

#include <ctime>
#include <vector>

#include "wire.h"

namespace zarvo::tov::emulator {

namespace {

ApiError no_such_key(const std::string& key) {
    return api_error(404, "NoSuchKey", "The specified key does not exist: " + key);
}

// A trailing slash marks a directory key; the empty key is not one.
bool is_dir_key(const std::string& key) { return !key.empty() && key.back() == '/'; }

ObjectPtr find(const Bucket& b, const std::string& key) {
    auto it = b.objects.find(key);
    return it == b.objects.end() ? nullptr : it->second;
}

// Keys starting with dir sort right after dir, so the first key greater than dir decides; e.g. for
// "a/" a next key "a/x" is a child, while a next key "b" means none.
bool has_children(const Bucket& b, const std::string& dir) {
    auto it = b.objects.upper_bound(dir);
    return it != b.objects.end() && it->first.compare(0, dir.size(), dir) == 0;
}

// Directory markers carry no data; last_modified is the creation time.
ObjectPtr make_directory() {
    auto obj = std::make_shared<Object>();
    obj->meta.kind = ObjectKind::kDirectory;
    obj->meta.etag = "d41d8cd98f00b204e9800998ecf8427e";  // MD5 of no bytes
    obj->meta.last_modified = std::time(nullptr);
    obj->meta.content_type = "application/x-directory";
    return obj;
}

}  // namespace

// Every value other than the two hierarchical types is named FLAT.
const char* bucket_type_name(BucketType type) {
    switch (type) {
        case BucketType::kHierarchy:
            return "HIERARCHY";
        case BucketType::kHierarchyXh:
            return "HIERARCHY_XH";
        case BucketType::kFlat:
            break;
    }
    return "FLAT";
}

Store::Store(std::unique_ptr<DiskStore> disk) : _disk(std::move(disk)) {}

// Without a disk there is nothing to load; a loaded bucket replaces any same-named bucket already
// in the table.
ApiError Store::load() {
    if (!_disk) return {};
    std::vector<LoadedBucket> loaded;
    ApiError err = _disk->load(&loaded);
    if (!err.ok()) return err;
    std::lock_guard lock(_mtx);
    for (auto& lb : loaded) {
        auto b = std::make_shared<Bucket>();
        b->name = lb.name;
        b->type = lb.type;
        for (auto& [key, obj] : lb.objects) b->objects.emplace(key, obj);
        _buckets[lb.name] = b;
    }
    return {};
}

// An existing bucket is either a 409 error or accepted as it is, whatever type was requested.
ApiError Store::create_bucket(const std::string& name, BucketType type, bool fail_if_exists) {
    std::lock_guard lock(_mtx);
    auto it = _buckets.find(name);
    if (it != _buckets.end()) {
        if (fail_if_exists)
            return api_error(409, "BucketAlreadyExists", "The bucket already exists: " + name);
        return {};
    }
    // Saving first means a failed save adds no bucket to the table.
    if (_disk) {
        ApiError err = _disk->save_bucket(name, type);
        if (!err.ok()) return err;
    }
    auto b = std::make_shared<Bucket>();
    b->name = name;
    b->type = type;
    _buckets[name] = b;
    return {};
}

// The returned shared_ptr keeps the bucket alive after _mtx is released, so callers lock the
// bucket on their own.
std::shared_ptr<Bucket> Store::find_bucket(const std::string& name) const {
    std::lock_guard lock(_mtx);
    auto it = _buckets.find(name);
    return it == _buckets.end() ? nullptr : it->second;
}

ApiError Store::bucket_or_error(const std::string& name, std::shared_ptr<Bucket>* out) const {
    *out = find_bucket(name);
    if (!*out)
        return api_error(404, "NoSuchBucket", "The specified bucket does not exist: " + name);
    return {};
}

ApiError Store::head(const std::string& bucket, const std::string& key, ObjectPtr* out) const {
    std::shared_ptr<Bucket> b;
    if (ApiError err = bucket_or_error(bucket, &b); !err.ok()) return err;
    std::shared_lock lock(b->mtx);
    *out = find(*b, key);
    // E.g. head("docs") in a hierarchical bucket finds "docs/" when no file "docs" exists.
    if (!*out && b->hierarchical() && !is_dir_key(key)) *out = find(*b, key + "/");
    return *out ? ApiError{} : no_such_key(key);
}

ApiError Store::store_locked(Bucket& b, const std::string& key, ObjectPtr obj) {
    if (_disk) {
        ObjectPtr mapped;
        ApiError err = _disk->write(b.name, key, *obj, &mapped);
        if (!err.ok()) return err;
        // When DiskStore returns no mapped object, the given object is stored as it is.
        if (mapped) obj = std::move(mapped);  // serve from the file, free the memory copy
    }
    b.objects[key] = std::move(obj);
    return {};
}

ApiError Store::erase_locked(Bucket& b, const std::string& key) {
    // A failed disk removal keeps the key in the map.
    if (_disk) {
        ApiError err = _disk->remove(b.name, key);
        if (!err.ok()) return err;
    }
    b.objects.erase(key);
    return {};
}

ApiError Store::ensure_parents(Bucket& b, const std::string& key) {
    if (!b.hierarchical()) return {};
    // Every "a/", "a/b/" ... strictly above the key.
    size_t limit = is_dir_key(key) ? key.size() - 1 : key.size();
    for (size_t pos = key.find('/'); pos != std::string::npos && pos < limit;
         pos = key.find('/', pos + 1)) {
        std::string dir = key.substr(0, pos + 1);
        if (b.objects.count(dir)) continue;
        // A file named like the directory without its slash, e.g. "a" for "a/", blocks creating
        // it.
        if (b.objects.count(key.substr(0, pos)))
            return api_error(409, "PathConflict", "A file is in the way of " + dir);
        if (ApiError err = store_locked(b, dir, make_directory()); !err.ok()) return err;
    }
    return {};
}

ApiError Store::put(const std::string& bucket, const std::string& key, Object obj) {
    std::shared_ptr<Bucket> b;
    if (ApiError err = bucket_or_error(bucket, &b); !err.ok()) return err;
    // In a hierarchical bucket a key ending in '/' is stored as a directory and must have no data.
    if (b->hierarchical() && is_dir_key(key)) {
        if (obj.data.size() != 0)
            return api_error(400, "InvalidArgument", "A directory object cannot have data");
        obj.meta.kind = ObjectKind::kDirectory;
    }
    auto ptr = std::make_shared<const Object>(std::move(obj));
    // Write the data outside the lock; only the rename into place is serialised.
    StagedObject staged;
    if (_disk) {
        if (ApiError err = _disk->stage(b->name, key, *ptr, &staged); !err.ok()) return err;
    }
    std::unique_lock lock(b->mtx);
    ApiError err;
    // A file may not share the name of a directory: "a" is refused while "a/" exists.
    if (b->hierarchical() && !is_dir_key(key) && b->objects.count(key + "/")) {
        err = api_error(409, "PathConflict", "A directory of that name exists: " + key);
    }
    if (err.ok()) err = ensure_parents(*b, key);
    ObjectPtr mapped;
    if (err.ok() && _disk) err = _disk->commit(staged, &mapped);
    // Every failure after staging calls discard on the staged data before returning.
    if (!err.ok()) {
        if (_disk) _disk->discard(staged);
        return err;
    }
    // Replaces any earlier object under the key, preferring the object commit returned from disk.
    b->objects[key] = mapped ? mapped : ptr;
    return {};
}

ApiError Store::append(const std::string& bucket, const std::string& key,
                       std::optional<std::uint64_t> offset, Object part, ObjectPtr* out) {
    std::shared_ptr<Bucket> b;
    if (ApiError err = bucket_or_error(bucket, &b); !err.ok()) return err;
    if (is_dir_key(key) && b->hierarchical())
        return api_error(400, "InvalidArgument", "Cannot append to a directory");
    std::unique_lock lock(b->mtx);
    if (b->hierarchical() && b->objects.count(key + "/"))
        return api_error(409, "PathConflict", "A directory of that name exists: " + key);
    ObjectPtr existing = find(*b, key);
    auto obj = std::make_shared<Object>();
    // Continuing an existing object needs its exact length as offset; e.g. a 10-byte object
    // accepts only offset 10, and 0 is refused.
    if (offset && existing) {
        if (existing->meta.kind != ObjectKind::kAppendable)
            return api_error(409, "ObjectNotAppendable", "The object is not appendable: " + key);
        if (*offset != existing->data.size())
            return api_error(409, "PositionNotEqualToLength",
                             "Append offset " + std::to_string(*offset) +
                                 " differs from the object length " +
                                 std::to_string(existing->data.size()));
        // The result is a new Object built from the existing metadata and data with part.data
        // appended.
        obj->meta = existing->meta;
        obj->data = existing->data;
        obj->data.append_compacting(part.data);
    } else {
        // A missing object accepts no offset or offset 0 only.
        if (offset && *offset != 0)
            return api_error(
                409, "PositionNotEqualToLength",
                "Append offset " + std::to_string(*offset) + " on a missing object: " + key);
        obj->meta = std::move(part.meta);
        obj->data = std::move(part.data);
    }
    obj->meta.kind = ObjectKind::kAppendable;
    // Every append gets a fresh random etag and the current time, whichever branch built the
    // object.
    obj->meta.etag = new_hex_id(16);
    obj->meta.last_modified = std::time(nullptr);
    if (ApiError err = ensure_parents(*b, key); !err.ok()) return err;
    if (ApiError err = store_locked(*b, key, obj); !err.ok()) return err;
    *out = obj;
    return {};
}

ApiError Store::remove(const std::string& bucket, const std::string& key, bool recursive) {
    std::shared_ptr<Bucket> b;
    if (ApiError err = bucket_or_error(bucket, &b); !err.ok()) return err;
    std::unique_lock lock(b->mtx);
    // Flat buckets remove exactly the given key, with no directory handling.
    if (!b->hierarchical()) {
        if (!b->objects.count(key)) return no_such_key(key);
        return erase_locked(*b, key);
    }
    std::string dir;
    // A key without '/' removes an existing file first; otherwise it is read as the directory
    // key+"/", so remove("a") can delete "a/".
    if (is_dir_key(key)) {
        dir = key;
    } else if (b->objects.count(key)) {
        return erase_locked(*b, key);
    } else {
        dir = key + "/";
    }
    if (!b->objects.count(dir)) return no_such_key(key);
    if (has_children(*b, dir)) {
        if (!recursive)
            return api_error(400, "DirectoryNotEmpty", "The directory is not empty: " + dir);
        // Keys are collected first because erasing during the walk would invalidate the loop's
        // iterator.
        std::vector<std::string> doomed;
        for (auto it = b->objects.upper_bound(dir);
             it != b->objects.end() && it->first.compare(0, dir.size(), dir) == 0; ++it)
            doomed.push_back(it->first);
        for (const auto& k : doomed) {
            // Stops at the first disk failure; entries erased before it stay erased.
            if (ApiError err = erase_locked(*b, k); !err.ok()) return err;
        }
    }
    return erase_locked(*b, dir);
}

ApiError Store::rename_dir_locked(Bucket& b, const std::string& src_dir, const std::string& dst) {
    std::string dst_dir = is_dir_key(dst) ? dst : dst + "/";
    // E.g. moving "a/" to "a/b" gives "a/b/", which starts with "a/", and is refused; "ab/" does
    // not and is allowed.
    if (dst_dir.compare(0, src_dir.size(), src_dir) == 0)
        return api_error(400, "InvalidArgument", "Cannot move a directory into itself");
    if (b.objects.count(dst_dir.substr(0, dst_dir.size() - 1)))
        return api_error(409, "PathConflict", "A file of that name exists: " + dst);
    if (has_children(b, dst_dir))
        return api_error(409, "DirectoryNotEmpty", "The destination is not empty: " + dst_dir);
    // ensure_parents stops above dst_dir; dst_dir itself arrives as the moved src_dir marker.
    if (ApiError err = ensure_parents(b, dst_dir); !err.ok()) return err;
    std::vector<std::pair<std::string, ObjectPtr>> moving;
    // lower_bound starts at src_dir itself, so the marker moves with its contents; e.g. "a/" and
    // "a/x" become "b/" and "b/x" for dst "b".
    for (auto it = b.objects.lower_bound(src_dir);
         it != b.objects.end() && it->first.compare(0, src_dir.size(), src_dir) == 0; ++it)
        moving.emplace_back(it->first, it->second);
    for (const auto& [key, obj] : moving) {
        std::string new_key = dst_dir + key.substr(src_dir.size());
        // Each entry is stored under its new key before the old one is erased.
        if (ApiError err = store_locked(b, new_key, obj); !err.ok()) return err;
        if (ApiError err = erase_locked(b, key); !err.ok()) return err;
    }
    return {};
}

ApiError Store::rename(const std::string& bucket, const std::string& src, const std::string& dst) {
    std::shared_ptr<Bucket> b;
    if (ApiError err = bucket_or_error(bucket, &b); !err.ok()) return err;
    std::unique_lock lock(b->mtx);
    // Renaming onto itself only checks that the source exists and writes nothing.
    if (src == dst) return find(*b, src) ? ApiError{} : no_such_key(src);
    if (!b->hierarchical()) {
        ObjectPtr obj = find(*b, src);
        if (!obj) return no_such_key(src);
        if (ApiError err = store_locked(*b, dst, obj); !err.ok()) return err;
        return erase_locked(*b, src);
    }
    // A file source moves as a file; a key without '/' that names no file falls through and is
    // tried as a directory.
    if (!is_dir_key(src)) {
        if (ObjectPtr obj = find(*b, src)) {
            // The destination may not be a directory key or share the name of an existing
            // directory.
            if (is_dir_key(dst) || b->objects.count(dst + "/"))
                return api_error(409, "PathConflict", "A directory of that name exists: " + dst);
            if (ApiError err = ensure_parents(*b, dst); !err.ok()) return err;
            if (ApiError err = store_locked(*b, dst, obj); !err.ok()) return err;
            return erase_locked(*b, src);
        }
    }
    std::string src_dir = is_dir_key(src) ? src : src + "/";
    if (!b->objects.count(src_dir)) return no_such_key(src);
    return rename_dir_locked(*b, src_dir, dst);
}

ApiError Store::list(const std::string& bucket, const ListQuery& query, ListPage* page) const {
    std::shared_ptr<Bucket> b;
    if (ApiError err = bucket_or_error(bucket, &b); !err.ok()) return err;
    std::shared_lock lock(b->mtx);
    *page = list_page(b->objects, query);
    return {};
}

}  // namespace zarvo::tov::emulator
