// Persistence of buckets and objects under --data-dir. Each object is one file
// (header, metadata JSON, data) written to a temporary name, synced and renamed,
// so a restart sees either the old or the new object. Called by Store under the
// bucket lock for commits and from request threads for staging.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api_error.h"
#include "object.h"

namespace zarvo::tov::emulator {

enum class BucketType { kFlat, kHierarchy, kHierarchyXh };

struct LoadedBucket {
    std::string name;
    BucketType type = BucketType::kFlat;
    std::vector<std::pair<std::string, ObjectPtr>> objects;
};

// A written and synced object file not yet in place.
struct StagedObject {
    std::filesystem::path tmp_path;
    std::filesystem::path final_path;
};

class DiskStore {
  public:
    explicit DiskStore(std::filesystem::path root) : _root(std::move(root)) {}

    // Creates the root when missing and reads every bucket and object.
    ApiError load(std::vector<LoadedBucket>* out);
    ApiError save_bucket(const std::string& name, BucketType type);
    ApiError stage(const std::string& bucket, const std::string& key, const Object& obj,
                   StagedObject* out);
    // Moves the staged file into place. With `reloaded`, the object is read back
    // from the file (large data mapped), so the caller can drop its memory copy;
    // *reloaded stays null if that fails.
    ApiError commit(const StagedObject& staged, ObjectPtr* reloaded = nullptr);
    void discard(const StagedObject& staged);
    ApiError remove(const std::string& bucket, const std::string& key);
    // stage + commit in one step.
    ApiError write(const std::string& bucket, const std::string& key, const Object& obj,
                   ObjectPtr* reloaded = nullptr);

  private:
    std::filesystem::path object_path(const std::string& bucket, const std::string& key) const;

    const std::filesystem::path _root;
};

}  // namespace zarvo::tov::emulator
