/*
 * Keeps buckets and objects under a root directory so the store survives restarts. Each bucket is
 * a directory holding three things: bucket.json with its type, an objects directory with one file
 * per object named by the hex SHA-256 of the key, and a tmp directory for files being written. An
 * object file holds the 8-byte magic, the metadata length as 8 bytes in host byte order, the
 * metadata JSON, then the data. The JSON carries the key, because the file name cannot be turned
 * back into it. Writes are staged in tmp and fsynced, then commit renames them into place and
 * fsyncs the directory; write does both steps, and load rebuilds every bucket at start.
 */
#include "disk_store.h"

#include <fcntl.h>
#include <json/json.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "store.h"
#include "wire.h"

namespace zarvo::tov::emulator {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[8] = {'T', 'O', 'V', 'E', 'M', 'U', '1', '\n'};
constexpr char kBucketFile[] = "bucket.json";
constexpr char kObjectsDir[] = "objects";
constexpr char kTmpDir[] = "tmp";
// Smaller objects are read into memory at load; larger ones are mapped.
constexpr std::uint64_t kMapThreshold = 1 << 20;

// Combined with the pid in stage(), this gives each staged file a unique name across threads.
std::atomic<std::uint64_t> g_tmp_counter{0};

ApiError io_error(const std::string& what, const fs::path& path, int err) {
    return api_error(500, "InternalError", what + " " + path.string() + ": " + std::strerror(err));
}

// Closes the descriptor on every return path. Copying is deleted so one descriptor is never closed
// twice.
class Fd {
  public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

  private:
    int _fd;
};

// Unmaps when the last shared_ptr owner goes. Object data built with from_shared keeps the mapping
// alive.
class Mapping {
  public:
    Mapping(void* addr, size_t len) : _addr(addr), _len(len) {}
    ~Mapping() { ::munmap(_addr, _len); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const char* data() const { return static_cast<const char*>(_addr); }

  private:
    void* _addr;
    size_t _len;
};

// Writes in chunks of at most 1 GiB, continues after short writes and retries on EINTR. Any other
// failure returns false with errno left for the caller.
bool write_all(int fd, const char* p, std::uint64_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, std::min<std::uint64_t>(n, 1 << 30));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::uint64_t>(w);
    }
    return true;
}

// Returns an errno value (0 on success) so callers can build their own message. A directory fsync
// is what makes a rename or unlink in it durable.
int sync_dir(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd.get() < 0) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

std::string kind_text(ObjectKind k) { return object_kind_name(k); }

// A missing or unrecognised kind reads as a normal object.
ObjectKind kind_from_text(const std::string& s) {
    if (s == "Appendable") return ObjectKind::kAppendable;
    if (s == "Directory") return ObjectKind::kDirectory;
    return ObjectKind::kNormal;
}

std::string meta_to_json(const std::string& key, const ObjectMeta& m) {
    Json::Value v;
    v["key"] = key;
    v["kind"] = kind_text(m.kind);
    v["etag"] = m.etag;
    v["lastModified"] = static_cast<Json::Int64>(m.last_modified);
    v["contentType"] = m.content_type;
    v["contentDisposition"] = m.content_disposition;
    v["contentEncoding"] = m.content_encoding;
    v["cacheControl"] = m.cache_control;
    v["expires"] = m.expires;
    v["storageClass"] = m.storage_class;
    Json::Value um(Json::objectValue);
    for (const auto& [k, val] : m.user_meta) um[k] = val;
    v["userMeta"] = um;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// Only a string "key" is required; other absent members read as empty strings or 0.
bool meta_from_json(const std::string& text, std::string* key, ObjectMeta* m) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errs) || !v.isObject()) return false;
    if (!v["key"].isString()) return false;
    *key = v["key"].asString();
    m->kind = kind_from_text(v["kind"].asString());
    m->etag = v["etag"].asString();
    m->last_modified = static_cast<std::time_t>(v["lastModified"].asInt64());
    m->content_type = v["contentType"].asString();
    m->content_disposition = v["contentDisposition"].asString();
    m->content_encoding = v["contentEncoding"].asString();
    m->cache_control = v["cacheControl"].asString();
    m->expires = v["expires"].asString();
    m->storage_class = v["storageClass"].asString();
    const Json::Value& um = v["userMeta"];
    if (um.isObject()) {
        for (const auto& name : um.getMemberNames()) m->user_meta[name] = um[name].asString();
    }
    return true;
}

// Reads one object file; false when it is not a valid object file.
bool read_object_file(const fs::path& path, std::string* key, ObjectPtr* out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st {};
    // Anything shorter than the 16-byte header cannot be an object file.
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 16) return false;
    auto size = static_cast<std::uint64_t>(st.st_size);
    char head[16];
    if (::pread(fd.get(), head, 16, 0) != 16 || std::memcmp(head, kMagic, 8) != 0) return false;
    std::uint64_t meta_len = 0;
    // Host byte order, matching how stage() writes the length.
    std::memcpy(&meta_len, head + 8, 8);
    // Since size is at least 16, the subtraction cannot wrap. E.g. a 100-byte file allows at most
    // 84 bytes of metadata.
    if (meta_len > size - 16) return false;
    std::string meta_text(meta_len, '\0');
    if (::pread(fd.get(), meta_text.data(), meta_len, 16) != static_cast<ssize_t>(meta_len))
        return false;
    auto obj = std::make_shared<Object>();
    if (!meta_from_json(meta_text, key, &obj->meta)) return false;
    std::uint64_t data_off = 16 + meta_len;
    std::uint64_t data_len = size - data_off;
    // The mapping covers the whole file. The data pointer starts past the header and metadata.
    if (data_len >= kMapThreshold) {
        void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (addr == MAP_FAILED) return false;
        auto mapping = std::make_shared<Mapping>(addr, size);
        obj->data = ObjectData::from_shared(mapping, mapping->data() + data_off, data_len);
    } else if (data_len > 0) {
        std::string data(data_len, '\0');
        if (::pread(fd.get(), data.data(), data_len, static_cast<off_t>(data_off)) !=
            static_cast<ssize_t>(data_len))
            return false;
        obj->data = ObjectData::from_string(std::move(data));
    }
    *out = obj;
    return true;
}

}  // namespace

// Hashing turns any valid key, including ones with '/', into one flat file name of 64 hex
// characters.
fs::path DiskStore::object_path(const std::string& bucket, const std::string& key) const {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return _root / bucket / kObjectsDir /
           hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Creates the root if missing. Each subdirectory with a parseable bucket.json becomes a bucket
// named after the directory; other entries are skipped. Object files that fail to read are skipped
// without error.
ApiError DiskStore::load(std::vector<LoadedBucket>* out) {
    std::error_code ec;
    fs::create_directories(_root, ec);
    if (ec) return api_error(500, "InternalError", "cannot create " + _root.string());
    for (const auto& entry : fs::directory_iterator(_root, ec)) {
        if (!entry.is_directory()) continue;
        fs::path bucket_json = entry.path() / kBucketFile;
        std::ifstream in(bucket_json);
        if (!in) continue;
        Json::CharReaderBuilder b;
        Json::Value v;
        std::string errs;
        if (!Json::parseFromStream(b, in, &v, &errs) || !v.isObject()) continue;
        LoadedBucket lb;
        lb.name = entry.path().filename().string();
        std::string type = v["type"].asString();
        // Any type other than "HIERARCHY" or "HIERARCHY_XH" loads as flat.
        lb.type = type == "HIERARCHY"      ? BucketType::kHierarchy
                  : type == "HIERARCHY_XH" ? BucketType::kHierarchyXh
                                           : BucketType::kFlat;
        // Leftovers from writes interrupted before commit are deleted, and the tmp directory is
        // recreated empty.
        fs::remove_all(entry.path() / kTmpDir, ec);
        fs::create_directories(entry.path() / kTmpDir, ec);
        for (const auto& obj_entry : fs::directory_iterator(entry.path() / kObjectsDir, ec)) {
            std::string key;
            ObjectPtr obj;
            if (read_object_file(obj_entry.path(), &key, &obj)) lb.objects.emplace_back(key, obj);
        }
        out->push_back(std::move(lb));
    }
    if (ec) return api_error(500, "InternalError", "cannot read " + _root.string());
    return {};
}

// bucket.json is written to tmp, fsynced, renamed into place, then both the bucket directory and
// the root are fsynced. A crash therefore leaves either the old file or the new one, never a
// partial one.
ApiError DiskStore::save_bucket(const std::string& name, BucketType type) {
    fs::path dir = _root / name;
    std::error_code ec;
    fs::create_directories(dir / kObjectsDir, ec);
    fs::create_directories(dir / kTmpDir, ec);
    if (ec) return io_error("cannot create", dir, ec.value());
    // bucket_type_name supplies the text that load() maps back to the type.
    std::string text = std::string("{\"type\":\"") + bucket_type_name(type) + "\"}\n";
    fs::path tmp = dir / kTmpDir / "bucket.json.tmp";
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) return io_error("cannot create", tmp, errno);
        if (!write_all(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0)
            return io_error("cannot write", tmp, errno);
    }
    // The inner scope above has already closed the descriptor before the rename.
    if (::rename(tmp.c_str(), (dir / kBucketFile).c_str()) != 0)
        return io_error("cannot rename", tmp, errno);
    if (int e = sync_dir(dir)) return io_error("cannot sync", dir, e);
    if (int e = sync_dir(_root)) return io_error("cannot sync", _root, e);
    return {};
}

// Writes the complete object file under a unique tmp name and fsyncs it. The caller must then
// commit or discard it. On failure the tmp file is removed.
ApiError DiskStore::stage(const std::string& bucket, const std::string& key, const Object& obj,
                          StagedObject* out) {
    // The final path is fixed here so commit() needs only the StagedObject.
    out->final_path = object_path(bucket, key);
    out->tmp_path = _root / bucket / kTmpDir /
                    (std::to_string(::getpid()) + "." + std::to_string(++g_tmp_counter));
    Fd fd(::open(out->tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return io_error("cannot create", out->tmp_path, errno);
    std::string meta = meta_to_json(key, obj.meta);
    char head[16];
    std::memcpy(head, kMagic, 8);
    std::uint64_t meta_len = meta.size();
    std::memcpy(head + 8, &meta_len, 8);
    bool ok = write_all(fd.get(), head, 16) && write_all(fd.get(), meta.data(), meta.size());
    // Segments are written in order, and the loop stops at the first failed write.
    for (const auto& s : obj.data.segments()) {
        if (!ok) break;
        ok = write_all(fd.get(), s.data, s.size);
    }
    if (!ok || ::fsync(fd.get()) != 0) {
        // errno is saved before unlink can overwrite it.
        int e = errno;
        ::unlink(out->tmp_path.c_str());
        return io_error("cannot write", out->tmp_path, e);
    }
    return {};
}

// rename replaces any existing file for the same key in one step. On failure the staged file is
// removed. When reloaded is given, the object is read back from disk, so large data ends up
// mapped. If that read fails, *reloaded is reset to null while the call still succeeds.
ApiError DiskStore::commit(const StagedObject& staged, ObjectPtr* reloaded) {
    if (::rename(staged.tmp_path.c_str(), staged.final_path.c_str()) != 0) {
        int e = errno;
        ::unlink(staged.tmp_path.c_str());
        return io_error("cannot rename", staged.tmp_path, e);
    }
    if (int e = sync_dir(staged.final_path.parent_path()))
        return io_error("cannot sync", staged.final_path.parent_path(), e);
    if (reloaded) {
        std::string key;
        if (!read_object_file(staged.final_path, &key, reloaded)) reloaded->reset();
    }
    return {};
}

// Drops a staged file that will not be committed.
void DiskStore::discard(const StagedObject& staged) { ::unlink(staged.tmp_path.c_str()); }

// A missing file counts as removed, so deleting an absent key succeeds. The directory is still
// fsynced.
ApiError DiskStore::remove(const std::string& bucket, const std::string& key) {
    fs::path path = object_path(bucket, key);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return io_error("cannot remove", path, errno);
    if (int e = sync_dir(path.parent_path())) return io_error("cannot sync", path.parent_path(), e);
    return {};
}

// stage() followed by commit(); a staging error returns before anything is renamed.
ApiError DiskStore::write(const std::string& bucket, const std::string& key, const Object& obj,
                          ObjectPtr* reloaded) {
    StagedObject staged;
    ApiError err = stage(bucket, key, obj, &staged);
    if (!err.ok()) return err;
    return commit(staged, reloaded);
}

}  // namespace zarvo::tov::emulator
