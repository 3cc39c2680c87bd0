// Multipart uploads in progress: parts are held until completion assembles them
// (without copying) into one object, or an abort drops them. Uploads live in
// memory only. Called concurrently from all server threads.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api_error.h"
#include "list.h"
#include "object.h"

namespace zarvo::tov::emulator {

constexpr int kMaxPartNumber = 10000;

struct PartRef {
    int part_number = 0;
    std::string etag;
};

// One upload in progress as a listing names it.
struct UploadEntry {
    std::string key;
    std::string upload_id;
    std::time_t initiated = 0;
};

// Uploads are listed in (key, upload id) order; a page starts after `marker` (a key), or,
// with `upload_id_marker` set too, after that upload of that key.
struct UploadQuery {
    std::string prefix;
    std::string marker;
    std::string upload_id_marker;
    int max_uploads = kMaxListKeys;
};

struct UploadPage {
    std::vector<UploadEntry> uploads;
    bool truncated = false;
    std::string next_marker;  // with next_upload_id_marker: where the next page starts
    std::string next_upload_id_marker;
};

class Multipart {
  public:
    std::string start(const std::string& bucket, const std::string& key, ObjectMeta meta);
    ApiError upload_part(const std::string& upload_id, const std::string& bucket,
                         const std::string& key, int part_number, ObjectData data,
                         std::string etag);
    // Checks the listed parts and builds the object; the upload stays until finish().
    ApiError assemble(const std::string& upload_id, const std::string& bucket,
                      const std::string& key, const std::vector<PartRef>& parts, Object* out);
    void finish(const std::string& upload_id);
    ApiError abort(const std::string& upload_id, const std::string& bucket, const std::string& key);
    // Uploads started and neither completed nor aborted.
    std::size_t in_progress() const;
    // One page of the uploads in progress of `bucket`.
    UploadPage list(const std::string& bucket, const UploadQuery& query) const;

  private:
    struct Part {
        std::string etag;
        ObjectData data;
    };
    struct Upload {
        std::string bucket;
        std::string key;
        ObjectMeta meta;
        std::time_t initiated = 0;
        std::map<int, Part> parts;
    };

    Upload* find_locked(const std::string& upload_id, const std::string& bucket,
                        const std::string& key);

    mutable std::mutex _mtx;
    std::map<std::string, Upload> _uploads;  // guarded by _mtx
};

}  // namespace zarvo::tov::emulator
