// An ITovClient that refuses every operation with -ENOSYS; unit tests override the few
// operations they exercise.
#pragma once

#include <cerrno>

#include "tov/tov_client.h"

namespace zarvo::tov::tovfs2 {

// Every override returns -ENOSYS without reading or filling its arguments, so a test overriding
// the operations it exercises sees any other call fail with that code.
class StubTovClient : public ITovClient {
  public:
    int head_bucket(int*) override { return -ENOSYS; }
    int create_bucket() override { return -ENOSYS; }
    int get_bucket_location(std::string*) override { return -ENOSYS; }
    // head_object answers with an Err, not an int; its refusal carries an empty message and leaves
    // both flags untouched.
    Err head_object(const std::string&, ObjectMetaData*, bool&, bool&) override {
        return Err(-ENOSYS, "");
    }
    int list_objects(const std::string&, int, const std::string&, const char*,
                     ListResult*) override {
        return -ENOSYS;
    }
    // A subclass that overrides only one get_object overload hides the other for calls made
    // through the subclass type, unless it adds a using-declaration; the same holds for
    // put_object.
    int get_object(const std::string&, uint64_t, uint64_t, std::string*) override {
        return -ENOSYS;
    }
    int get_object(const std::string&, uint64_t, uint64_t, char*, ObjectMetaData*) override {
        return -ENOSYS;
    }
    int put_object(const std::string&, const std::string&, unsigned, unsigned, unsigned) override {
        return -ENOSYS;
    }
    int put_object(const std::string&, const char*, uint64_t, const ObjectMetaData*) override {
        return -ENOSYS;
    }
    // The next-offset output is never written, so callers keep whatever they initialised it to.
    int append_object(const std::string&, const char*, uint64_t, int64_t, int64_t*,
                      const ObjectMetaData*) override {
        return -ENOSYS;
    }
    int delete_object(const std::string&) override { return -ENOSYS; }
    int abort_multipart_upload(const std::string&, const std::string&) override { return -ENOSYS; }
    int init_multipart_upload(const std::string&, const ObjectMetaData*, std::string*) override {
        return -ENOSYS;
    }
    int upload_part(const std::string&, const std::string&, int, const char*, uint64_t,
                    std::string*) override {
        return -ENOSYS;
    }
    // A default argument follows the static type of the call, so calls through ITovClient take the
    // base declaration's default.
    int complete_multipart_upload(const std::string&, const std::string&,
                                  const std::vector<std::pair<int, std::string>>&,
                                  const ObjectMetaData* = nullptr) override {
        return -ENOSYS;
    }
    int rename_object(const std::string&, const std::string&) override { return -ENOSYS; }
};

}  // namespace zarvo::tov::tovfs2
