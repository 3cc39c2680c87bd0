// Metadata of one object: read from the answer headers of HEAD and GET, and written
// as request headers by uploads. Used by one thread at a time; the filesystem copies
// it into its inodes.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

namespace zarvo::tov::sdk {

struct RestoreStatus {
    bool ongoing = false;
    std::string expiry_date;
};

// Declares an optional string field: absent while the pointer is null.
#define KUC_OPTIONAL_STRING_FIELD(name)                                                           \
  public:                                                                                         \
    bool has_##name() const { return _##name != nullptr; }                                        \
    const std::string& name() const { return _##name ? *_##name : empty_string(); }               \
    void set_##name(const std::string& value) { _##name = std::make_unique<std::string>(value); } \
    void clear_##name() { _##name.reset(); }                                                      \
                                                                                                  \
  private:                                                                                        \
    std::unique_ptr<std::string> _##name;

class ObjectMetaData {
  public:
    ObjectMetaData() = default;
    ObjectMetaData(const ObjectMetaData& other) { copy_from(other); }
    ObjectMetaData& operator=(const ObjectMetaData& other) {
        if (this != &other) copy_from(other);
        return *this;
    }

    // Fills the record from answer headers whose names are lower case.
    void set_by_header(const std::map<std::string, std::string>& headers);

    void clear();
    void copy_from(const ObjectMetaData& other);
    // Copies the numbers, moves the optional strings (except process and restore)
    // and exchanges the user metadata with `other`.
    void move_from(ObjectMetaData& other);

    int64_t content_length() const { return _content_length; }
    void set_content_length(int64_t v) { _content_length = v; }
    int64_t instance_length() const { return _instance_length; }
    time_t last_modified() const { return _last_modified; }
    void set_last_modified(time_t v) { _last_modified = v; }
    time_t expires() const { return _expires; }
    void set_expires(time_t v) { _expires = v; }
    uint64_t next_append_offset() const { return _next_append_offset; }
    const RestoreStatus& restore() const { return _restore; }

    void set_user_meta(const std::string& key, const std::string& value) {
        _user_meta[key] = value;
    }
    void set_user_meta(const std::string& key, int value) {
        _user_meta[key] = std::to_string(value);
    }
    const std::map<std::string, std::string>& user_meta() const { return _user_meta; }
    std::map<std::string, std::string>* mutable_user_meta() { return &_user_meta; }

    KUC_OPTIONAL_STRING_FIELD(content_md5)
    KUC_OPTIONAL_STRING_FIELD(content_sha256)
    KUC_OPTIONAL_STRING_FIELD(content_range)
    KUC_OPTIONAL_STRING_FIELD(etag)
    KUC_OPTIONAL_STRING_FIELD(content_type)
    KUC_OPTIONAL_STRING_FIELD(content_disposition)
    KUC_OPTIONAL_STRING_FIELD(content_encoding)
    KUC_OPTIONAL_STRING_FIELD(cache_control)
    KUC_OPTIONAL_STRING_FIELD(process)
    KUC_OPTIONAL_STRING_FIELD(storage_class)
    KUC_OPTIONAL_STRING_FIELD(version_id)
    KUC_OPTIONAL_STRING_FIELD(object_type)
    KUC_OPTIONAL_STRING_FIELD(restore_rep)

  private:
    static const std::string& empty_string();

    int64_t _content_length = -1;
    int64_t _instance_length = -1;
    time_t _last_modified = 0;
    time_t _expires = 0;
    std::map<std::string, std::string> _user_meta;
    uint64_t _next_append_offset = 0;
    RestoreStatus _restore;
};

#undef KUC_OPTIONAL_STRING_FIELD

// User metadata travels as headers with this prefix.
inline constexpr const char* kUserMetaPrefix = "x-kuc-meta-";

// One entry of a listing.
struct ObjectSummary {
    std::string key;
    time_t last_modified = 0;
    std::string etag;  // as sent, quotes kept
    int64_t size = 0;
    std::string storage_class;
    std::string owner_id;
    std::string owner_display_name;
};

// One part of a multipart upload.
struct part_t {
    int part_number = 0;
    std::string etag;
};

// One entry of a listing of multipart uploads in progress.
struct UploadSummary {
    std::string key;
    std::string upload_id;
    time_t initiated = 0;
};

}  // namespace zarvo::tov::sdk
