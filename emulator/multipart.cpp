/*
 * Tracks multipart uploads in a mutex-guarded map from upload id to bucket, key, metadata, start
 * time and numbered parts. assemble checks a client's part list and joins the parts' shared
 * segments into one object; the entry stays until finish, or abort drops it. Every lookup also
 * matches bucket and key.
 */
#include "multipart.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include "wire.h"

namespace zarvo::tov::emulator {

namespace {

ApiError no_such_upload(const std::string& id) {
    return api_error(404, "NoSuchUpload", "The specified upload does not exist: " + id);
}

// Strips one surrounding pair of double quotes so a quoted ETag from a part list compares against
// the bare stored one.
std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

std::string md5_hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
    return hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

std::string Multipart::start(const std::string& bucket, const std::string& key, ObjectMeta meta) {
    std::string id = new_hex_id(16);
    std::lock_guard lock(_mtx);
    _uploads[id] = Upload{bucket, key, std::move(meta), std::time(nullptr), {}};
    return id;
}

// Requires _mtx held; an id registered for another bucket or key gives null, the same as an
// unknown id.
Multipart::Upload* Multipart::find_locked(const std::string& upload_id, const std::string& bucket,
                                          const std::string& key) {
    auto it = _uploads.find(upload_id);
    if (it == _uploads.end() || it->second.bucket != bucket || it->second.key != key)
        return nullptr;
    return &it->second;
}

ApiError Multipart::upload_part(const std::string& upload_id, const std::string& bucket,
                                const std::string& key, int part_number, ObjectData data,
                                std::string etag) {
    std::lock_guard lock(_mtx);
    Upload* up = find_locked(upload_id, bucket, key);
    if (!up) return no_such_upload(upload_id);
    // Uploading a part number again replaces the earlier part and its ETag.
    up->parts[part_number] = Part{std::move(etag), std::move(data)};
    return {};
}

ApiError Multipart::assemble(const std::string& upload_id, const std::string& bucket,
                             const std::string& key, const std::vector<PartRef>& parts,
                             Object* out) {
    std::lock_guard lock(_mtx);
    Upload* up = find_locked(upload_id, bucket, key);
    if (!up) return no_such_upload(upload_id);
    if (parts.empty()) return api_error(400, "InvalidPart", "The upload lists no parts");
    Object obj;
    obj.meta = up->meta;
    std::string etags;
    // Starting at 0 makes part 1 the lowest accepted, and strict ascent rejects duplicates: [1, 3,
    // 3] fails at the second 3.
    int previous = 0;
    for (const auto& ref : parts) {
        if (ref.part_number <= previous)
            return api_error(400, "InvalidPartOrder", "Parts must be listed in ascending order");
        previous = ref.part_number;
        auto it = up->parts.find(ref.part_number);
        if (it == up->parts.end() || it->second.etag != unquote(ref.etag))
            return api_error(400, "InvalidPart",
                             "Part " + std::to_string(ref.part_number) +
                                 " was not uploaded or its ETag differs");
        // Appends the part's segments, not its bytes, so the part data is shared rather than
        // copied.
        obj.data.append(it->second.data);
        etags += it->second.etag;
    }
    obj.meta.kind = ObjectKind::kNormal;
    // The MD5 of the parts' stored ETag strings joined as text, then a dash and the part count:
    // three parts give "<md5>-3".
    obj.meta.etag = md5_hex(etags) + "-" + std::to_string(parts.size());
    obj.meta.last_modified = std::time(nullptr);
    *out = std::move(obj);
    return {};
}

// Ends an upload kept by assemble; no bucket or key check, and an unknown id leaves the map
// unchanged.
void Multipart::finish(const std::string& upload_id) {
    std::lock_guard lock(_mtx);
    _uploads.erase(upload_id);
}

ApiError Multipart::abort(const std::string& upload_id, const std::string& bucket,
                          const std::string& key) {
    std::lock_guard lock(_mtx);
    if (!find_locked(upload_id, bucket, key)) return no_such_upload(upload_id);
    _uploads.erase(upload_id);
    return {};
}

std::size_t Multipart::in_progress() const {
    std::lock_guard lock(_mtx);
    return _uploads.size();
}

UploadPage Multipart::list(const std::string& bucket, const UploadQuery& query) const {
    UploadPage page;
    // max_uploads is clamped to 0..1000; 0 returns an empty, untruncated page.
    const auto budget = static_cast<size_t>(std::clamp(query.max_uploads, 0, kMaxListKeys));
    if (budget == 0) return page;
    // Uploads in progress are few: scanning them all is simpler than keeping a second index.
    std::vector<UploadEntry> found;
    {
        std::lock_guard lock(_mtx);
        for (const auto& [id, up] : _uploads) {
            if (up.bucket != bucket || up.key.compare(0, query.prefix.size(), query.prefix) != 0)
                continue;
            // An upload of the marker key itself counts only with an upload id marker and an id
            // above it: marker "k" alone resumes at keys after "k".
            const bool after = up.key > query.marker ||
                               (up.key == query.marker && !query.upload_id_marker.empty() &&
                                id > query.upload_id_marker);
            if (after) found.push_back({up.key, id, up.initiated});
        }
    }
    // The map is ordered by upload id, so found is sorted here into (key, upload id) order before
    // cutting the page.
    std::sort(found.begin(), found.end(), [](const UploadEntry& a, const UploadEntry& b) {
        return a.key != b.key ? a.key < b.key : a.upload_id < b.upload_id;
    });
    if (found.size() > budget) {
        found.resize(budget);
        page.truncated = true;
        page.next_marker = found.back().key;
        page.next_upload_id_marker = found.back().upload_id;
    }
    page.uploads = std::move(found);
    return page;
}

}  // namespace zarvo::tov::emulator
