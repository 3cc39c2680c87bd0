// The emulator's buckets and objects, in memory and optionally persisted through
// DiskStore. Flat buckets map keys to objects; hierarchical ones also keep their
// directories as objects ("dir/") and keep the tree consistent on every change.
// Called concurrently from all server threads; each bucket has its own lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "api_error.h"
#include "disk_store.h"
#include "list.h"
#include "object.h"

namespace zarvo::tov::emulator {

const char* bucket_type_name(BucketType type);

struct Bucket {
    std::string name;
    BucketType type = BucketType::kFlat;
    mutable std::shared_mutex mtx;
    std::map<std::string, ObjectPtr> objects;  // guarded by mtx

    bool hierarchical() const { return type != BucketType::kFlat; }
};

class Store {
  public:
    // `disk` may be null: everything then lives in memory only.
    explicit Store(std::unique_ptr<DiskStore> disk);

    ApiError load();
    ApiError create_bucket(const std::string& name, BucketType type, bool fail_if_exists);
    std::shared_ptr<Bucket> find_bucket(const std::string& name) const;

    // On hierarchical buckets a key without its trailing '/' also finds a directory.
    ApiError head(const std::string& bucket, const std::string& key, ObjectPtr* out) const;
    ApiError put(const std::string& bucket, const std::string& key, Object obj);
    // Without an offset a new appendable object replaces whatever was there; with one
    // the object must be appendable and the offset must equal its length.
    ApiError append(const std::string& bucket, const std::string& key,
                    std::optional<std::uint64_t> offset, Object part, ObjectPtr* out);
    ApiError remove(const std::string& bucket, const std::string& key, bool recursive);
    ApiError rename(const std::string& bucket, const std::string& src, const std::string& dst);
    ApiError list(const std::string& bucket, const ListQuery& query, ListPage* page) const;

  private:
    ApiError bucket_or_error(const std::string& name, std::shared_ptr<Bucket>* out) const;
    // Creates missing parent directories of `key` (hierarchical buckets); bucket lock held.
    ApiError ensure_parents(Bucket& b, const std::string& key);
    ApiError store_locked(Bucket& b, const std::string& key, ObjectPtr obj);
    ApiError erase_locked(Bucket& b, const std::string& key);
    ApiError rename_dir_locked(Bucket& b, const std::string& src_dir, const std::string& dst);

    mutable std::mutex _mtx;
    std::map<std::string, std::shared_ptr<Bucket>> _buckets;  // guarded by _mtx
    const std::unique_ptr<DiskStore> _disk;
};

}  // namespace zarvo::tov::emulator
