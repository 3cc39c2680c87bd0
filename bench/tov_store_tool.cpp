// tov-store-tool: fills a bucket and lists it with the client library directly, for the demo
// script and as the reference side of the listing benchmark.
//
//   tov-store-tool ENDPOINT AK SK BUCKET put KEY [TEXT]   TEXT "-": the bytes of standard input
//   tov-store-tool ENDPOINT AK SK BUCKET rm KEY
//   tov-store-tool ENDPOINT AK SK BUCKET fill PREFIX DIRS FILES_PER_DIR SIZE [THREADS]
//   tov-store-tool ENDPOINT AK SK BUCKET ls PREFIX      one directory, as `ls -l` lists it
//   tov-store-tool ENDPOINT AK SK BUCKET find PREFIX    every directory below PREFIX, as `find`
//   tov-store-tool ENDPOINT AK SK BUCKET uploads PREFIX [abort]
//                      multipart uploads in progress below PREFIX, "KEY UPLOAD_ID INITIATED"
//                      a line; with `abort` each is aborted and printed as "aborted KEY ID"
//
// ls and find print "entries=N files=F requests=R ms=T".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "kucsdk/model/stream.h"
#include "kucsdk/tov/client.h"
#include "kucsdk/tov/model/object_meta_data.h"
#include "kucsdk/tov/request/bucket_requests.h"
#include "kucsdk/tov/request/multipart_requests.h"
#include "kucsdk/tov/request/object_requests.h"
#include "kucsdk/tov/response/bucket_responses.h"
#include "kucsdk/tov/response/object_responses.h"
#include "kucsdk/util/log_util.h"

namespace sdk = zarvo::tov::sdk;

namespace {

struct Store {
    std::string endpoint, ak, sk, bucket;

    std::unique_ptr<sdk::Client> client() const {
        sdk::ClientOptions opts;
        opts.endpoint = endpoint.find("://") == std::string::npos ? "http://" + endpoint : endpoint;
        return std::make_unique<sdk::Client>(ak, sk, opts);
    }
};

bool put(sdk::Client& c, const std::string& bucket, const std::string& key,
         const std::string& data) {
    sdk::PutObjectRequest req(bucket, key);
    sdk::MemoryInputStream body(data);
    req.set_stream(&body);
    sdk::PutObjectResponse resp;
    if (c.put_object(req, &resp) != 0 || !resp.is_ok()) {
        std::fprintf(stderr, "put %s failed: status %d\n", key.c_str(), resp.status_code());
        return false;
    }
    return true;
}

bool remove(sdk::Client& c, const std::string& bucket, const std::string& key) {
    sdk::DeleteObjectRequest req(bucket, key);
    sdk::DeleteObjectResponse resp;
    if (c.delete_object(req, &resp) != 0 || !resp.is_ok()) {
        std::fprintf(stderr, "rm %s failed: status %d\n", key.c_str(), resp.status_code());
        return false;
    }
    return true;
}

std::string read_all(std::FILE* in) {
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
    return data;
}

std::string dir_prefix(std::string p) {
    if (!p.empty() && p.back() != '/') p += '/';
    return p;
}

struct ListCount {
    long entries = 0;
    long files = 0;
    long requests = 0;
    std::vector<std::string> subdirs;
};

// Pages through one directory with the "/" delimiter, 1000 keys a page.
bool list_dir(sdk::Client& c, const std::string& bucket, const std::string& prefix,
              ListCount* out) {
    std::string marker;
    for (;;) {
        sdk::ListObjectsRequest req(bucket);
        req.set_prefix(prefix);
        req.set_delimiter("/");
        req.set_max_keys(1000);
        req.set_marker(marker);
        sdk::ListObjectsResponse resp;
        ++out->requests;
        if (c.list_objects(req, &resp) != 0 || !resp.is_ok()) {
            std::fprintf(stderr, "list %s failed: status %d\n", prefix.c_str(), resp.status_code());
            return false;
        }
        for (const auto& cp : resp.common_prefixes()) {
            ++out->entries;
            out->subdirs.push_back(cp);
        }
        for (const auto& s : resp.contents()) {
            if (s.key == prefix) continue;  // the directory's own marker
            ++out->entries;
            ++out->files;
        }
        if (!resp.is_truncated()) return true;
        marker = resp.next_marker();
        if (marker.empty() && !resp.contents().empty()) marker = resp.contents().back().key;
    }
}

// Every upload in progress below `prefix`, all pages.
bool list_uploads(sdk::Client& c, const std::string& bucket, const std::string& prefix,
                  std::vector<sdk::UploadSummary>* out) {
    sdk::ListMultipartUploadsRequest req(bucket);
    req.set_prefix(prefix);
    req.set_max_keys(1000);
    for (;;) {
        sdk::ListMultipartUploadsResponse resp;
        if (c.list_multipart_uploads(req, &resp) != 0 || !resp.is_ok()) {
            std::fprintf(stderr, "list uploads %s failed: status %d\n", prefix.c_str(),
                         resp.status_code());
            return false;
        }
        out->insert(out->end(), resp.uploads().begin(), resp.uploads().end());
        if (!resp.is_truncated()) return true;
        req.set_marker(resp.next_marker());
        req.set_upload_id_marker(resp.next_upload_id_marker());
    }
}

// Lists (and with `abort` aborts) the uploads in progress below `prefix`; listed in full first,
// so that aborting does not move the pages under the listing.
int uploads(sdk::Client& c, const std::string& bucket, const std::string& prefix, bool abort) {
    std::vector<sdk::UploadSummary> found;
    if (!list_uploads(c, bucket, prefix, &found)) return 1;
    int failed = 0;
    for (const auto& u : found) {
        if (!abort) {
            char when[32];
            struct tm tm_buf;
            gmtime_r(&u.initiated, &tm_buf);
            std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm_buf);
            std::printf("%s %s %s\n", u.key.c_str(), u.upload_id.c_str(), when);
            continue;
        }
        sdk::AbortMultipartUploadRequest req(bucket, u.key, u.upload_id);
        sdk::AbortMultipartUploadResponse resp;
        if (c.abort_multipart_upload(req, &resp) != 0 || !resp.is_ok()) {
            std::fprintf(stderr, "abort %s %s failed: status %d\n", u.key.c_str(),
                         u.upload_id.c_str(), resp.status_code());
            ++failed;
            continue;
        }
        std::printf("aborted %s %s\n", u.key.c_str(), u.upload_id.c_str());
    }
    return failed == 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tov-store-tool ENDPOINT AK SK BUCKET put KEY [TEXT|-]\n"
                 "       tov-store-tool ENDPOINT AK SK BUCKET rm KEY\n"
                 "       tov-store-tool ENDPOINT AK SK BUCKET fill PREFIX DIRS FILES SIZE "
                 "[THREADS]\n"
                 "       tov-store-tool ENDPOINT AK SK BUCKET ls|find PREFIX\n"
                 "       tov-store-tool ENDPOINT AK SK BUCKET uploads PREFIX [abort]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) return usage();
    sdk::sdk_set_log_level(sdk::SDK_LOG_ERROR);
    Store store{argv[1], argv[2], argv[3], argv[4]};
    const std::string cmd = argv[5];
    auto client = store.client();

    if (cmd == "put") {
        const std::string text = argc > 7 ? argv[7] : "";
        return put(*client, store.bucket, argv[6], text == "-" ? read_all(stdin) : text) ? 0 : 1;
    }
    if (cmd == "rm") return remove(*client, store.bucket, argv[6]) ? 0 : 1;
    if (cmd == "fill") {
        if (argc < 10) return usage();
        const std::string prefix = dir_prefix(argv[6]);
        const int dirs = std::atoi(argv[7]);
        const int files = std::atoi(argv[8]);
        const std::string data(static_cast<size_t>(std::atol(argv[9])), 'x');
        const int threads = argc > 10 ? std::max(1, std::atoi(argv[10])) : 4;
        std::atomic<int> next{0};
        std::atomic<bool> ok{true};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                auto c = store.client();
                char name[64];
                for (int i = next++; i < dirs * files && ok; i = next++) {
                    std::snprintf(name, sizeof name, "d%03d/f%05d", i / files, i % files);
                    if (!put(*c, store.bucket, prefix + name, data)) ok = false;
                }
            });
        }
        for (auto& th : pool) th.join();
        return ok ? 0 : 1;
    }
    if (cmd == "uploads") {
        const bool abort = argc > 7 && std::string(argv[7]) == "abort";
        if (argc > 8 || (argc == 8 && !abort)) return usage();
        return uploads(*client, store.bucket, argv[6], abort);
    }
    if (cmd == "ls" || cmd == "find") {
        auto start = std::chrono::steady_clock::now();
        ListCount total;
        std::deque<std::string> todo{dir_prefix(argv[6])};
        while (!todo.empty()) {
            ListCount one;
            if (!list_dir(*client, store.bucket, todo.front(), &one)) return 1;
            todo.pop_front();
            total.entries += one.entries;
            total.files += one.files;
            total.requests += one.requests;
            if (cmd == "find") todo.insert(todo.end(), one.subdirs.begin(), one.subdirs.end());
        }
        auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("entries=%ld files=%ld requests=%ld ms=%.1f\n", total.entries, total.files,
                    total.requests, ms);
        return 0;
    }
    return usage();
}
