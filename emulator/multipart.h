// Multipart uploads in progress: parts are held until completion assembles them
// (without copying) into one object, or an abort drops them. Uploads live in
// memory only. Called concurrently from all server threads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api_error.h"
#include "object.h"

namespace zarvo::tov::emulator {

constexpr int kMaxPartNumber = 10000;

struct PartRef {
    int part_number = 0;
    std::string etag;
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

  private:
    struct Part {
        std::string etag;
        ObjectData data;
    };
    struct Upload {
        std::string bucket;
        std::string key;
        ObjectMeta meta;
        std::map<int, Part> parts;
    };

    Upload* find_locked(const std::string& upload_id, const std::string& bucket,
                        const std::string& key);

    mutable std::mutex _mtx;
    std::map<std::string, Upload> _uploads;  // guarded by _mtx
};

}  // namespace zarvo::tov::emulator
