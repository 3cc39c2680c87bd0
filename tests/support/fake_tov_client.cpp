/*
 * Keeps a bucket in memory as a sorted map from key to object, so that HEAD, paged LIST with a
 * delimiter, ranged GET, PUT, append, delete, rename and multipart uploads answer as a flat store
 * does. FakeStoreScope installs one such client behind the global operations table for the life of
 * a test. Every store call first passes through begin, which counts it and may return a failure
 * queued by fail. Maps and queued failures are read and written under one mutex, while the
 * counters are atomics. fill_meta and etag_of give HEAD, GET and LIST the same size, tag and time
 * for the same bytes.
 */
#include "fake_tov_client.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "kucsdk/tov/model/object_meta_data.h"
#include "meta/inode_cache.h"

namespace zarvo::tov::test {

// Saves the global operations pointer and the configuration fields tests change, then the body
// repoints the global at _ops; client and _ops are already built here, since they are declared
// before the saved fields.
FakeStoreScope::FakeStoreScope()
    : _saved_ops(tovfs2::g_tov_ops),
      _meta_expires(tovfs2::cfg._meta_expires),
      _dir_expires(tovfs2::cfg._dir_expires),
      _read_only(tovfs2::cfg._read_only),
      _mount_mode(tovfs2::cfg._mount_mode),
      _bucket_prefix(tovfs2::cfg._bucket_prefix) {
    tovfs2::g_tov_ops = &_ops;
    // Names another test's store had must not answer for this one's.
    tovfs2::g_inode_cache.trim_forgotten(0);
}

// Restores in the body, before members are destroyed, so g_tov_ops never points at this scope's
// _ops once client and _ops are gone. The cache is trimmed first, while this store is still
// installed.
FakeStoreScope::~FakeStoreScope() {
    tovfs2::g_inode_cache.trim_forgotten(0);
    tovfs2::g_tov_ops = _saved_ops;
    tovfs2::cfg._meta_expires = _meta_expires;
    tovfs2::cfg._dir_expires = _dir_expires;
    tovfs2::cfg._read_only = _read_only;
    tovfs2::cfg._mount_mode = _mount_mode;
    tovfs2::cfg._bucket_prefix = _bucket_prefix;
}

// Replaces any object already at the key; the key is stored as given, so a directory marker needs
// its trailing slash.
void FakeTovClient::add(const std::string& key, Object obj) {
    std::lock_guard lk(_mtx);
    _objects[key] = std::move(obj);
}

// Builds an Object with the default mtime and no object type, so fill_meta adds no append offset
// for it.
void FakeTovClient::add(const std::string& key, const std::string& data,
                        std::map<std::string, std::string> user_meta) {
    Object obj;
    obj.data = data;
    obj.user_meta = std::move(user_meta);
    add(key, std::move(obj));
}

bool FakeTovClient::exists(const std::string& key) const {
    std::lock_guard lk(_mtx);
    return _objects.count(key) != 0;
}

size_t FakeTovClient::object_count() const {
    std::lock_guard lk(_mtx);
    return _objects.size();
}

// Returns a copy taken under the lock, so the caller may keep it while the store changes.
std::optional<std::string> FakeTovClient::data(const std::string& key) const {
    std::lock_guard lk(_mtx);
    auto it = _objects.find(key);
    if (it == _objects.end()) return std::nullopt;
    return it->second.data;
}

size_t FakeTovClient::uploads_in_progress() const {
    std::lock_guard lk(_mtx);
    return _uploads.size();
}

// The counters are atomics, so no lock is taken; failures queued with fail stay queued.
void FakeTovClient::reset_counts() {
    for (auto& c : _counts) c = 0;
}

// Overwrites any failure still queued for op rather than adding to it; times of 0 or less queue
// none.
void FakeTovClient::fail(Op op, int err, int times) {
    std::lock_guard lk(_mtx);
    _fail_err[op] = err;
    _fail_times[op] = times;
}

// An empty function turns the hook off, as head_object tests it before calling.
void FakeTovClient::set_head_hook(std::function<void()> hook) {
    std::lock_guard lk(_mtx);
    _head_hook = std::move(hook);
}

// Every call is counted, failed or not. Example: after fail(kGet, -EIO, 2), the first two gets
// return -EIO, the third reaches the map, and count(kGet) is then 3.
int FakeTovClient::begin(Op op) {
    ++_counts[op];
    std::lock_guard lk(_mtx);
    if (_fail_times[op] > 0) {
        --_fail_times[op];
        return _fail_err[op];
    }
    return 0;
}

namespace {

// An entity tag that changes with the bytes, as a store's content digest does.
std::string etag_of(const std::string& data) {
    // Folds in each byte by XOR and multiplication with 64-bit wraparound, then prints 16
    // zero-padded hex digits, so equal bytes always give equal tags.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ULL;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

}  // namespace

// A null meta is skipped. An appendable object reports its length as the next append offset, which
// is the only positive offset append_object accepts.
void FakeTovClient::fill_meta(const Object& obj, tovfs2::ObjectMetaData* meta) const {
    if (meta == nullptr) return;
    meta->clear();
    meta->set_content_length(static_cast<int64_t>(obj.data.size()));
    meta->set_etag(etag_of(obj.data));
    meta->set_last_modified(obj.mtime);
    for (const auto& [k, v] : obj.user_meta) meta->set_user_meta(k, v);
    if (!obj.object_type.empty()) meta->set_object_type(obj.object_type);
    if (obj.object_type == "Appendable") {
        meta->set_by_header({{"x-kuc-next-append-offset", std::to_string(obj.data.size())}});
    }
}

// Succeeds without calling begin, so it is neither counted nor open to injected failures.
int FakeTovClient::head_bucket(int* bucket_type) {
    if (bucket_type) *bucket_type = 1;
    return 0;
}

int FakeTovClient::get_bucket_location(std::string* location) {
    if (location) *location = "local";
    return 0;
}

// Looks the name up in three steps: the exact key, then the marker key + "/" (is_dir_obj set),
// then any key below key + "/" (is_prefix set, meta not filled). Example: with only "a/b" stored,
// neither "a" nor "a/" exists, and lower_bound("a/") lands on "a/b", so head_object("a") reports a
// prefix.
Err FakeTovClient::head_object(const std::string& key, tovfs2::ObjectMetaData* meta,
                               bool& is_dir_obj, bool& is_prefix) {
    is_dir_obj = false;
    is_prefix = false;
    std::function<void()> hook;
    {
        std::lock_guard lk(_mtx);
        hook = _head_hook;
    }
    // The hook is copied under the lock and run outside it, so it may call add or other locking
    // members without deadlock; it runs before begin, so a call that then fails has still run it.
    if (hook) hook();
    if (int err = begin(kHead)) return Err(err, "injected");
    {
        std::lock_guard lk(_mtx);
        if (auto it = _objects.find(key); it != _objects.end()) {
            fill_meta(it->second, meta);
            return Err();
        }
        if (auto it = _objects.find(key + "/"); it != _objects.end()) {
            is_dir_obj = true;
            fill_meta(it->second, meta);
            return Err();
        }
        auto it = _objects.lower_bound(key + "/");
        if (it != _objects.end() && it->first.compare(0, key.size() + 1, key + "/") == 0) {
            is_prefix = true;
            return Err();
        }
    }
    // Reached only when none of the three lookups matched.
    return Err(-ENOENT, "key=" + key + " not found (HEAD+LIST both empty)");
}

// Pages through keys under prefix, with "/" appended when missing, in sorted order; each key and
// each common prefix counts as one entry, and a truncated page's next_marker is the last entry
// counted.
int FakeTovClient::list_objects(const std::string& prefix, int max_keys, const std::string& marker,
                                const char* delimiter, ListResult* result) {
    if (int err = begin(kList)) return err;
    std::string np = prefix;
    if (!np.empty() && np.back() != '/') np += '/';
    // A max_keys outside 1..999 gives 1000.
    const size_t limit = max_keys > 0 && max_keys < 1000 ? max_keys : 1000;
    const bool delim = delimiter != nullptr && *delimiter != '\0';

    std::lock_guard lk(_mtx);
    // With a marker the page starts just after it; the prefix check below still ends the page at
    // the first key outside np.
    auto it = marker.empty() ? _objects.lower_bound(np) : _objects.upper_bound(marker);
    size_t n = 0;
    bool first = true;
    std::string last;
    // Example: with "a/", "a/b", "a/c/x", "a/c/y" and "a/d", prefix "a", delimiter "/" and
    // max_keys 2, page one counts "a/" (hidden) and "a/b", meets "a/c/x" at the limit and returns
    // next_marker "a/b". Page two then gives common prefix "a/c/" and key "a/d", and is not
    // truncated.
    for (; it != _objects.end(); ++it) {
        const std::string& key = it->first;
        // Sorted order keeps every key under np together, so the first one that does not match
        // ends the listing.
        if (key.compare(0, np.size(), np) != 0) break;
        // Keys inside a common prefix that a previous page ended with.
        if (delim && !marker.empty() && marker.back() == '/' &&
            key.compare(0, marker.size(), marker) == 0) {
            // Example: a page that ended on "a/c/" resumes at upper_bound, which is "a/c/x"; this
            // skips "a/c/x" and "a/c/y" so "a/c/" is not listed twice.
            continue;
        }
        // Checked before an entry is taken, so truncated is set only when one more entry exists; a
        // page that fills exactly at the last key reports not truncated.
        if (n == limit) {
            result->truncated = true;
            result->next_marker = last;
            return 0;
        }
        // The slash is sought only after np, so keys directly under the prefix stay plain keys,
        // while deeper keys collapse into one prefix ending at their first slash below np.
        size_t slash = delim ? key.find('/', np.size()) : std::string::npos;
        if (slash != std::string::npos) {
            std::string cp = key.substr(0, slash + 1);
            result->common_prefixes.push_back(cp);
            last = cp;
            ++n;
            first = false;
            // Skip the rest of this common prefix.
            while (std::next(it) != _objects.end() &&
                   std::next(it)->first.compare(0, cp.size(), cp) == 0) {
                ++it;
            }
            continue;
        }
        last = key;
        ++n;
        // The marker np still counts toward the limit and can become next_marker, but it is not
        // returned; only a page's first entry is compared with it.
        if (first && key == np) {
            first = false;
            continue;  // the directory's own marker
        }
        first = false;
        result->keys.push_back(key);
        // Size, mtime and tag come from the same fields as fill_meta, and a trailing slash marks
        // the entry as a directory.
        result->stats.push_back(tovfs2::ObjectStat{static_cast<int64_t>(it->second.data.size()),
                                                   it->second.mtime, key.back() == '/',
                                                   etag_of(it->second.data)});
    }
    result->truncated = false;
    result->next_marker.clear();
    return 0;
}

// An offset equal to the length gives an empty string and 0, and one beyond it gives -ERANGE;
// substr clamps length, so a length past the end returns the tail.
int FakeTovClient::get_object(const std::string& key, uint64_t offset, uint64_t length,
                              std::string* data) {
    if (int err = begin(kGet)) return err;
    std::lock_guard lk(_mtx);
    auto it = _objects.find(key);
    if (it == _objects.end()) return -ENOENT;
    const std::string& d = it->second.data;
    if (offset > d.size()) return -ERANGE;
    if (data) *data = d.substr(offset, length);
    return 0;
}

// Copies min(length, bytes left) into buffer and returns that count. Example: with 10 bytes,
// offset 8 and length 5, it copies 2 and returns 2. Metadata is filled only on success.
int FakeTovClient::get_object(const std::string& key, uint64_t offset, uint64_t length,
                              char* buffer, tovfs2::ObjectMetaData* meta) {
    if (int err = begin(kGet)) return err;
    std::lock_guard lk(_mtx);
    auto it = _objects.find(key);
    if (it == _objects.end()) return -ENOENT;
    const std::string& d = it->second.data;
    if (offset > d.size()) return -ERANGE;
    size_t n = std::min<uint64_t>(length, d.size() - offset);
    std::memcpy(buffer, d.data() + offset, n);
    fill_meta(it->second, meta);
    return static_cast<int>(n);
}

// A directory mode stores the marker key + "/", so put_object("d", "", S_IFDIR | 0755, ...)
// creates "d/". Owner, group, mode and the current mtime go into user metadata as decimal strings.
int FakeTovClient::put_object(const std::string& key, const std::string& content, unsigned mode,
                              unsigned uid, unsigned gid) {
    if (int err = begin(kPut)) return err;
    Object obj;
    obj.data = content;
    obj.mtime = ::time(nullptr);
    obj.user_meta = {{"tovfs-uid", std::to_string(uid)},
                     {"tovfs-gid", std::to_string(gid)},
                     {"tovfs-mode", std::to_string(mode)},
                     {"tovfs-mtime", std::to_string(obj.mtime)}};
    std::lock_guard lk(_mtx);
    _objects[S_ISDIR(mode) ? key + "/" : key] = std::move(obj);
    return 0;
}

// Only the user metadata of meta is kept and object_type stays empty, so a put over an appendable
// object makes it a plain one.
int FakeTovClient::put_object(const std::string& key, const char* data, uint64_t size,
                              const tovfs2::ObjectMetaData* meta) {
    if (int err = begin(kPut)) return err;
    Object obj;
    if (data) obj.data.assign(data, size);
    if (meta) obj.user_meta = meta->user_meta();
    obj.mtime = ::time(nullptr);
    std::lock_guard lk(_mtx);
    _objects[key] = std::move(obj);
    return 0;
}

// Example: on a 5-byte object, offset 5 appends 3 bytes and sets next_offset to 8. Offset 4, or
// offset 5 on a missing key, returns -EAGAIN before anything changes.
int FakeTovClient::append_object(const std::string& key, const char* data, uint64_t size,
                                 int64_t offset, int64_t* next_offset,
                                 const tovfs2::ObjectMetaData* meta) {
    if (int err = begin(kAppend)) return err;
    std::lock_guard lk(_mtx);
    auto it = _objects.find(key);
    // Like the store: a positioned append must hit the end of an existing object.
    if (offset > 0 &&
        (it == _objects.end() || static_cast<uint64_t>(offset) != it->second.data.size())) {
        return -EAGAIN;
    }
    // When offset <= 0 and the key is missing, operator[] creates the entry.
    Object& obj = _objects[key];
    // A non-positive offset discards the old bytes and metadata, leaving Object's default mtime; a
    // positioned append keeps the old metadata and ignores meta.
    if (offset <= 0) {
        obj = Object{};
        if (meta) obj.user_meta = meta->user_meta();
    }
    obj.object_type = "Appendable";
    if (data) obj.data.append(data, size);
    if (next_offset) *next_offset = static_cast<int64_t>(obj.data.size());
    return 0;
}

// Only the exact key is erased; a directory marker needs its slash, and keys below it stay.
int FakeTovClient::delete_object(const std::string& key) {
    if (int err = begin(kDelete)) return err;
    std::lock_guard lk(_mtx);
    return _objects.erase(key) ? 0 : -ENOENT;
}

// Ids count up from "upload-1" within each client and are never reused; meta is ignored here, as
// completion carries it.
int FakeTovClient::init_multipart_upload(const std::string& key, const tovfs2::ObjectMetaData*,
                                         std::string* upload_id) {
    if (int err = begin(kInitMultipart)) return err;
    std::lock_guard lk(_mtx);
    const std::string id = "upload-" + std::to_string(_next_upload_id++);
    _uploads[id] = Upload{key, {}};
    if (upload_id) *upload_id = id;
    return 0;
}

int FakeTovClient::upload_part(const std::string& key, const std::string& upload_id,
                               int part_number, const char* data, uint64_t size,
                               std::string* etag) {
    if (int err = begin(kUploadPart)) return err;
    // Checked before the upload is looked up, so a bad number gives -EINVAL even for an unknown
    // upload id.
    if (part_number < 1 || part_number > 10000) return -EINVAL;
    std::string bytes = data ? std::string(data, size) : std::string();
    // Like the store's, the tag follows the content, so a stale part is told from a fresh one.
    char tag[32];
    // The hash is taken outside the lock; sending the same part number again replaces both its
    // bytes and its tag.
    std::snprintf(tag, sizeof(tag), "%016zx", std::hash<std::string_view>{}(bytes));
    std::lock_guard lk(_mtx);
    auto it = _uploads.find(upload_id);
    if (it == _uploads.end() || it->second.key != key) return -ENOENT;
    it->second.parts[part_number] = {tag, std::move(bytes)};
    if (etag) *etag = tag;
    return 0;
}

// On any failure the upload stays in progress and the key is untouched. Example: with parts 1, 2
// and 3 uploaded, completing with {(1,t1),(3,t3)} builds the object from parts 1 and 3 only, while
// {(2,t2),(1,t1)} fails with -EINVAL because numbers must strictly rise.
int FakeTovClient::complete_multipart_upload(const std::string& key, const std::string& upload_id,
                                             const std::vector<std::pair<int, std::string>>& parts,
                                             const tovfs2::ObjectMetaData* meta) {
    if (int err = begin(kCompleteMultipart)) return err;
    std::lock_guard lk(_mtx);
    auto it = _uploads.find(upload_id);
    if (it == _uploads.end() || it->second.key != key) return -ENOENT;
    if (parts.empty()) return -EINVAL;
    Object obj;
    if (meta) obj.user_meta = meta->user_meta();
    int previous = 0;
    for (const auto& [number, etag] : parts) {
        auto part = it->second.parts.find(number);
        if (number <= previous || part == it->second.parts.end() || part->second.first != etag) {
            return -EINVAL;
        }
        previous = number;
        obj.data += part->second.second;
    }
    // The new object replaces any at key, with the current mtime and no object type; the upload is
    // removed only after that.
    obj.mtime = ::time(nullptr);
    _objects[key] = std::move(obj);
    _uploads.erase(it);
    return 0;
}

int FakeTovClient::abort_multipart_upload(const std::string& key, const std::string& upload_id) {
    if (int err = begin(kAbortMultipart)) return err;
    std::lock_guard lk(_mtx);
    auto it = _uploads.find(upload_id);
    if (it == _uploads.end() || it->second.key != key) return -ENOENT;
    _uploads.erase(it);
    return 0;
}

// Moves one key only, overwriting any object at dst and keeping the mtime; keys under src + "/"
// are not moved.
int FakeTovClient::rename_object(const std::string& src, const std::string& dst) {
    if (int err = begin(kRename)) return err;
    std::lock_guard lk(_mtx);
    auto it = _objects.find(src);
    if (it == _objects.end()) return -ENOENT;
    Object obj = std::move(it->second);
    _objects.erase(it);
    _objects[dst] = std::move(obj);
    return 0;
}

}  // namespace zarvo::tov::test
