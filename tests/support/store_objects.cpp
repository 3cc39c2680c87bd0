/*
 * Reaches the emulator's store directly through the SDK, bypassing the mount, and inspects /proc
 * for the daemon's pid and its memory figures. Each store helper first checks that the emulator is
 * running and builds a client of its own from its URL and keys, so no state is kept between calls.
 * Failure comes back as nullopt, false, an empty list, -1 or a message, depending on the helper.
 * check_store_pattern streams the GET body through PatternCheckStream, so large objects are
 * verified without holding them in memory. list_keys follows markers across pages.
 */
#include "support/store_objects.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "kucsdk/tov/client.h"
#include "kucsdk/tov/request/bucket_requests.h"
#include "kucsdk/tov/request/multipart_requests.h"
#include "kucsdk/tov/request/object_requests.h"
#include "kucsdk/tov/response/bucket_responses.h"
#include "kucsdk/tov/response/object_responses.h"
#include "support/pattern_data.h"

namespace zarvo::tov::test {

namespace {

// A fresh client per call, built from the emulator's URL and access keys.
sdk::Client client_for(EmulatorProcess& emulator) {
    sdk::ClientOptions opts;
    opts.endpoint = emulator.url();
    return sdk::Client(emulator.options().ak, emulator.options().sk, opts);
}

std::vector<std::string> cmdline_of(const std::filesystem::path& proc_dir) {
    // cmdline holds NUL-separated arguments; a process that cannot be read gives an empty vector.
    std::ifstream in(proc_dir / "cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        // The trailing NUL moves start to the end, so "a\0b\0" gives {"a", "b"} with no empty last
        // element.
        start = end + 1;
    }
    return args;
}

// Checks an answer body against the pattern as it arrives.
class PatternCheckStream : public sdk::OutputStream {
  public:
    explicit PatternCheckStream(std::uint64_t seed) : _seed(seed) {}

    // Moves the position of the next write; a body written again from an earlier offset is checked
    // again from there.
    int seek(std::int64_t pos) override {
        _pos = pos;
        return 0;
    }
    std::int64_t tell() const override { return _pos; }
    std::int64_t write(const char* buf, std::int64_t n) override {
        // Only the first mismatch is kept; once one is found, later writes skip the comparison.
        if (_mismatch < 0) {
            const std::int64_t at = pattern_mismatch(_seed, static_cast<std::uint64_t>(_pos), buf,
                                                     static_cast<std::size_t>(n));
            if (at >= 0) _mismatch = at;
        }
        _pos += n;
        // received keeps the furthest end reached, so a rewind does not make it shrink.
        _received = std::max(_received, _pos);
        return n;
    }
    // Nothing is buffered, so there is nothing to reserve.
    int reserve(std::int64_t /*total*/) override { return 0; }

    std::int64_t mismatch() const { return _mismatch; }
    std::int64_t received() const { return _received; }

  private:
    const std::uint64_t _seed;
    std::int64_t _pos = 0;
    std::int64_t _received = 0;
    std::int64_t _mismatch = -1;
};

}  // namespace

std::optional<std::map<std::string, std::string>> head_user_meta(EmulatorProcess& emulator,
                                                                 const std::string& bucket,
                                                                 const std::string& key) {
    if (!emulator.ok()) return std::nullopt;
    sdk::Client client = client_for(emulator);
    sdk::HeadObjectRequest req(bucket, key);
    sdk::HeadObjectResponse resp;
    // A transport error or any status other than 200, such as 404 for a missing key, gives
    // nullopt.
    if (client.head_object(req, &resp) != 0 || resp.status_code() != 200) return std::nullopt;
    return resp.meta().user_meta();
}

std::optional<std::string> head_storage_class(EmulatorProcess& emulator, const std::string& bucket,
                                              const std::string& key) {
    if (!emulator.ok()) return std::nullopt;
    sdk::Client client = client_for(emulator);
    sdk::HeadObjectRequest req(bucket, key);
    sdk::HeadObjectResponse resp;
    if (client.head_object(req, &resp) != 0 || resp.status_code() != 200) return std::nullopt;
    return resp.meta().storage_class();
}

std::string check_store_pattern(EmulatorProcess& emulator, const std::string& bucket,
                                const std::string& key, std::uint64_t seed, std::uint64_t size) {
    if (!emulator.ok()) return "no emulator";
    sdk::Client client = client_for(emulator);
    sdk::GetObjectRequest req(bucket, key);
    PatternCheckStream out(seed);
    sdk::GetObjectResponse resp(&out);
    const int rc = client.get_object(req, &resp);
    // 404 is checked before rc, so a missing object reads as "absent" whatever the call returned.
    if (resp.status_code() == 404) return "absent";
    if (rc != 0 || !resp.is_ok())
        return "GET failed with status " + std::to_string(resp.status_code());
    // Size is checked before content, so a truncated body with correct bytes is reported as a size
    // difference.
    if (out.received() != static_cast<std::int64_t>(size)) {
        return "size " + std::to_string(out.received()) + " instead of " + std::to_string(size);
    }
    if (out.mismatch() >= 0) return "content differs at offset " + std::to_string(out.mismatch());
    return "";
}

std::optional<std::string> get_object(EmulatorProcess& emulator, const std::string& bucket,
                                      const std::string& key) {
    if (!emulator.ok()) return std::nullopt;
    sdk::Client client = client_for(emulator);
    sdk::GetObjectRequest req(bucket, key);
    std::string data;
    // The whole body is collected into a string in memory.
    sdk::GetObjectResponse resp(&data);
    if (client.get_object(req, &resp) != 0 || !resp.is_ok()) return std::nullopt;
    return data;
}

bool put_pattern(EmulatorProcess& emulator, const std::string& bucket, const std::string& key,
                 std::uint64_t size, std::uint64_t seed) {
    if (!emulator.ok()) return false;
    sdk::Client client = client_for(emulator);
    sdk::PutObjectRequest req(bucket, key);
    // The body is generated as it is sent; its size sets the upload length.
    PatternInputStream body(seed, static_cast<std::int64_t>(size));
    req.set_stream(&body);
    sdk::PutObjectResponse resp;
    return client.put_object(req, &resp) == 0 && resp.is_ok();
}

bool delete_object(EmulatorProcess& emulator, const std::string& bucket, const std::string& key) {
    if (!emulator.ok()) return false;
    sdk::Client client = client_for(emulator);
    sdk::DeleteObjectRequest req(bucket, key);
    sdk::DeleteObjectResponse resp;
    return client.delete_object(req, &resp) == 0 && resp.is_ok();
}

std::optional<std::string> start_upload(EmulatorProcess& emulator, const std::string& bucket,
                                        const std::string& key) {
    if (!emulator.ok()) return std::nullopt;
    sdk::Client client = client_for(emulator);
    sdk::InitMultiUploadRequest req(bucket, key);
    sdk::InitMultiUploadResponse resp;
    if (client.init_multipart_upload(req, &resp) != 0 || !resp.is_ok()) return std::nullopt;
    // The upload ID returned by the store identifies this multipart upload.
    return resp.upload_id();
}

std::vector<std::pair<std::string, std::string>> list_uploads(EmulatorProcess& emulator,
                                                              const std::string& bucket,
                                                              const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!emulator.ok()) return out;
    sdk::Client client = client_for(emulator);
    sdk::ListMultipartUploadsRequest req(bucket);
    // Makes one listing request and returns the (key, upload ID) pairs from that single answer.
    req.set_prefix(prefix);
    sdk::ListMultipartUploadsResponse resp;
    if (client.list_multipart_uploads(req, &resp) != 0 || !resp.is_ok()) return out;
    for (const auto& u : resp.uploads()) out.emplace_back(u.key, u.upload_id);
    return out;
}

bool append_object(EmulatorProcess& emulator, const std::string& bucket, const std::string& key,
                   const std::string& data, std::int64_t offset) {
    if (!emulator.ok()) return false;
    sdk::Client client = client_for(emulator);
    sdk::AppendObjectRequest req(bucket, key);
    // The offset is passed to the store unchanged.
    req.set_offset(offset);
    sdk::MemoryInputStream body(data);
    req.set_stream(&body);
    sdk::AppendObjectResponse resp;
    return client.append_object(req, &resp) == 0 && resp.is_ok();
}

std::optional<std::vector<std::string>> list_keys(EmulatorProcess& emulator,
                                                  const std::string& bucket,
                                                  const std::string& prefix) {
    if (!emulator.ok()) return std::nullopt;
    sdk::Client client = client_for(emulator);
    std::vector<std::string> keys;
    std::string marker;
    while (true) {
        sdk::ListObjectsRequest req(bucket);
        req.set_prefix(prefix);
        // Pages hold up to 1000 keys; each following page starts after the marker.
        req.set_max_keys(1000);
        if (!marker.empty()) req.set_marker(marker);
        sdk::ListObjectsResponse resp;
        if (client.list_objects(req, &resp) != 0 || !resp.is_ok()) return std::nullopt;
        for (const auto& o : resp.contents()) keys.push_back(o.key);
        // Stops on the last page, or on an empty one that could not advance the marker.
        if (!resp.is_truncated() || resp.contents().empty()) break;
        // Uses next_marker when the store sends one, otherwise the last key of the page.
        marker = resp.next_marker().empty() ? resp.contents().back().key : resp.next_marker();
    }
    return keys;
}

pid_t find_daemon_pid(const std::string& mount_point) {
    // Processes are matched by the file name of the daemon binary, not by its full path.
    const std::string daemon_name = std::filesystem::path(TOVFS2_BIN).filename();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        // Only the numeric entries in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::vector<std::string> args = cmdline_of(entry.path());
        // Requires at least a program, a bucket and a mount point, and compares only the file name
        // of argv[0].
        if (args.size() < 3 || std::filesystem::path(args[0]).filename() != daemon_name) continue;
        for (size_t i = 1; i < args.size(); ++i) {
            // Any argument that exactly equals the mount point matches; the first such process in
            // /proc order wins. The result is -1 when none matches.
            if (args[i] == mount_point) return static_cast<pid_t>(std::stol(name));
        }
    }
    return -1;
}

std::int64_t proc_status_kib(pid_t pid, const std::string& name) {
    // Lines look like "VmRSS:   1234 kB"; an unreadable file or a missing field gives -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = name + ":";
    while (std::getline(in, line)) {
        // A starts-with test; the colon in the prefix keeps one field name from matching a longer
        // one that begins with it.
        if (line.rfind(prefix, 0) == 0) {
            // strtoll skips the spaces and stops at " kB", so the example line yields 1234.
            return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace zarvo::tov::test
