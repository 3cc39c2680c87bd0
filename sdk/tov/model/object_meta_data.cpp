/*
 * Fills object metadata from response headers, and copies, moves or clears it. set_by_header
 * changes only fields whose header is present, so fields absent from a response keep their values.
 * Numeric headers go through strict whole-text decimal parsing, and user metadata keys are stored
 * without their prefix. copy_from deep-copies each optional string field, while move_from
 * transfers them and swaps the user metadata map. clear resets by copying from a
 * default-constructed instance.
 */
#include "kucsdk/tov/model/object_meta_data.h"

#include <cerrno>
#include <cstdlib>

#include "kucsdk/util/time_util.h"

namespace zarvo::tov::sdk {

namespace {

// Whole-text decimal number; false for empty text, signs, junk or overflow.
bool parse_unsigned(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    // strtoull reports values above 18446744073709551615 as ERANGE, so "18446744073709551616"
    // fails. The digit loop has already rejected signs, spaces and empty text.
    if (errno == ERANGE) return false;
    *out = v;
    return true;
}

bool parse_signed(const std::string& text, int64_t* out) {
    uint64_t v = 0;
    // Values above INT64_MAX fail rather than wrap to a negative number.
    if (!parse_unsigned(text, &v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

}  // namespace

const std::string& ObjectMetaData::empty_string() {
    // A function-local static, so the returned reference stays valid for the whole program.
    static const std::string kEmpty;
    return kEmpty;
}

void ObjectMetaData::set_by_header(const std::map<std::string, std::string>& headers) {
    auto find = [&headers](const char* name) -> const std::string* {
        auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    };
    const std::string* v = nullptr;

    if ((v = find("content-length"))) {
        int64_t n = 0;
        // An unparsable content-length leaves the previous value in place.
        if (parse_signed(*v, &n)) _content_length = n;
    }
    if ((v = find("content-range"))) {
        set_content_range(*v);
        // Example: "bytes 0-99/1000" sets instance length 1000, while a "*" total fails parsing
        // and leaves it unchanged.
        auto slash = v->find('/');
        int64_t n = 0;
        if (slash != std::string::npos && parse_signed(v->substr(slash + 1), &n)) {
            _instance_length = n;
        }
    }
    if ((v = find("last-modified"))) _last_modified = DateUtil::parse_rfc822_date(*v);
    if ((v = find("content-md5"))) set_content_md5(*v);
    if ((v = find("x-kuc-content-sha256"))) set_content_sha256(*v);
    if ((v = find("etag"))) {
        // Surrounding quotes are stripped, so "abc" in quotes becomes abc. A lone quote character
        // is kept as is.
        if (v->size() > 1 && v->front() == '"' && v->back() == '"') {
            set_etag(v->substr(1, v->size() - 2));
        } else {
            set_etag(*v);
        }
    }
    if ((v = find("content-type"))) set_content_type(*v);
    if ((v = find("content-disposition"))) set_content_disposition(*v);
    if ((v = find("content-encoding"))) set_content_encoding(*v);
    if ((v = find("cache-control"))) set_cache_control(*v);
    if ((v = find("expires"))) _expires = DateUtil::parse_rfc822_date(*v);
    if ((v = find("x-kuc-storage-class"))) set_storage_class(*v);
    if ((v = find("x-kuc-version-id"))) set_version_id(*v);
    if ((v = find("x-kuc-next-append-offset"))) {
        uint64_t n = 0;
        // Unlike content-length, a present but unparsable offset resets to 0.
        _next_append_offset = parse_unsigned(*v, &n) ? n : 0;
    }
    if ((v = find("x-kuc-object-type"))) set_object_type(*v);
    if ((v = find("x-kuc-restore"))) {
        set_restore_rep(*v);
        // ongoing is true whenever "true" appears anywhere. expiry_date is the text between the
        // last two quotes, e.g. expiry-date="X" gives X.
        _restore.ongoing = v->find("true") != std::string::npos;
        auto last = v->rfind('"');
        if (last != std::string::npos && last > 0) {
            auto before = v->rfind('"', last - 1);
            if (before != std::string::npos)
                _restore.expiry_date = v->substr(before + 1, last - before - 1);
        }
    }

    // The map is ordered, so every user metadata header sits in one contiguous run.
    const std::string prefix = kUserMetaPrefix;
    // Existing user metadata entries are kept and same-named ones overwritten, because the map is
    // not cleared first.
    for (auto it = headers.lower_bound(prefix);
         it != headers.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        _user_meta[it->first.substr(prefix.size())] = it->second;
    }
}

void ObjectMetaData::clear() {
    ObjectMetaData empty;
    copy_from(empty);
}

void ObjectMetaData::copy_from(const ObjectMetaData& other) {
    auto copy = [](std::unique_ptr<std::string>& dst, const std::unique_ptr<std::string>& src) {
        // Each optional field gets its own copy, or null when the source has none, so the two
        // objects share no strings.
        dst = src ? std::make_unique<std::string>(*src) : nullptr;
    };
    _content_length = other._content_length;
    _instance_length = other._instance_length;
    _last_modified = other._last_modified;
    _expires = other._expires;
    _next_append_offset = other._next_append_offset;
    _user_meta = other._user_meta;
    _restore = other._restore;
    copy(_content_md5, other._content_md5);
    copy(_content_sha256, other._content_sha256);
    copy(_content_range, other._content_range);
    copy(_etag, other._etag);
    copy(_content_type, other._content_type);
    copy(_content_disposition, other._content_disposition);
    copy(_content_encoding, other._content_encoding);
    copy(_cache_control, other._cache_control);
    copy(_process, other._process);
    copy(_storage_class, other._storage_class);
    copy(_version_id, other._version_id);
    copy(_object_type, other._object_type);
    copy(_restore_rep, other._restore_rep);
}

void ObjectMetaData::move_from(ObjectMetaData& other) {
    if (this == &other) return;
    _content_length = other._content_length;
    _instance_length = other._instance_length;
    _last_modified = other._last_modified;
    _expires = other._expires;
    _next_append_offset = other._next_append_offset;
    _content_md5 = std::move(other._content_md5);
    _content_sha256 = std::move(other._content_sha256);
    _content_range = std::move(other._content_range);
    _etag = std::move(other._etag);
    _content_type = std::move(other._content_type);
    _content_disposition = std::move(other._content_disposition);
    _content_encoding = std::move(other._content_encoding);
    _cache_control = std::move(other._cache_control);
    _storage_class = std::move(other._storage_class);
    _version_id = std::move(other._version_id);
    _object_type = std::move(other._object_type);
    // The swap hands this object's previous user metadata to other instead of discarding it.
    _user_meta.swap(other._user_meta);
}

}  // namespace zarvo::tov::sdk
