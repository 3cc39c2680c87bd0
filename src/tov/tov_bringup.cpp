// Bucket bring-up and region relocation: run once from the FUSE init callback, before any
// other store request.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "config/cfg.h"
#include "kucsdk/tov/client_options.h"
#include "tov/tov_client_impl.h"
#include "tov/tov_ops.h"

// Bring-up failures go to standard error, for an operator starting the daemon in the
// foreground, and to the log at the caller's place.
#define REPORT_FAILURE(...)                                \
    do {                                                   \
        std::string report_msg = fmt::format(__VA_ARGS__); \
        fmt::print(stderr, "{}\n", report_msg);            \
        std::fflush(stderr);                               \
        LOG_ERROR("{}", report_msg);                       \
    } while (0)

namespace zarvo::tov::tovfs2 {

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Uploads asked for in the one listing page of the report, and keys named in its line.
constexpr int kPendingUploadsPage = 1000;
constexpr size_t kPendingUploadsShown = 20;

// Names the uploads in progress under the mount's prefix. Only a report: they may belong to
// another client's write in progress, so nothing is aborted, and a store that cannot list them
// (logged there) does not stop the mount.
void report_pending_uploads(TovClientImpl* impl) {
    const std::string prefix = list_prefix_of(cfg._bucket_prefix);
    std::vector<PendingUpload> uploads;
    bool truncated = false;
    if (impl->list_multipart_uploads(prefix, kPendingUploadsPage, &uploads, &truncated) != 0)
        return;
    if (uploads.empty()) return;
    LOG_WARN("{}", pending_uploads_message(cfg._bucket, prefix, uploads, truncated,
                                           kPendingUploadsShown));
}

}  // namespace

std::string pending_uploads_message(const std::string& bucket, const std::string& prefix,
                                    const std::vector<PendingUpload>& uploads, bool truncated,
                                    size_t max_shown) {
    std::string listed;
    for (size_t i = 0; i < uploads.size() && i < max_shown; ++i) {
        if (i > 0) listed += ", ";
        listed += fmt::format("{} upload_id={}", uploads[i].key, uploads[i].upload_id);
    }
    if (uploads.size() > max_shown) {
        listed += truncated ? ", ..." : fmt::format(", ... {} more", uploads.size() - max_shown);
    }
    return fmt::format(
        "unfinished multipart uploads: bucket={} prefix={} count={}{} uploads=[{}]; left by a "
        "daemon stopped mid-write, or in progress from another client. They are not aborted: "
        "their parts stay in the store until each is aborted (DELETE KEY?uploadId=ID) or a "
        "bucket expiry rule removes them",
        bucket, prefix, truncated ? "at least " : "", uploads.size(), listed);
}

int TovOps::locate_bucket_region(TovClientImpl* impl) {
    if (!cfg._region_auto) return 0;
    std::string endpoint = cfg._endpoint.empty() ? sdk::kDefaultEndpointHost : cfg._endpoint;
    // A custom or private endpoint is used as given.
    if (!ends_with(endpoint, sdk::kOfficialDomainSuffix)) return 0;

    LOG_INFO("check bucket location: bucket={}", cfg._bucket);
    std::string location;
    int ret = impl->get_bucket_location(&location);
    if (ret != 0) return ret;
    LOG_INFO("bucket location: bucket={} location={}", cfg._bucket, location);

    auto relocated = relocated_endpoint(endpoint, location);
    if (!relocated) return 0;
    cfg._endpoint = *relocated;
    LOG_WARN("update endpoint: {} -> bucket={}", cfg._endpoint, cfg._bucket);
    return impl->recreate_client();
}

int TovOps::init_tov(TovClientImpl* impl) {
    // Keys from the command line win; without both, the credentials file supplies them.
    std::string ak = cfg.ak();
    std::string sk = ak.empty() ? std::string() : cfg.sk();
    if (ak.empty() || sk.empty()) {
        bool changed = false;
        Err err = cfg.load_credentials(changed);
        if (!err.ok()) {
            REPORT_FAILURE("load credentials failed: {}", err.to_string());
            return -EINVAL;
        }
    }
    int ret = impl->recreate_client();
    if (ret != 0) return ret;

    ret = locate_bucket_region(impl);
    if (ret != 0) {
        REPORT_FAILURE("locate bucket failed: bucket={} endpoint={} ret={} ({})", cfg._bucket,
                       cfg._endpoint, ret, std::strerror(-ret));
        return ret;
    }

    bool type_configured = cfg._bucket_type >= 0;
    if (!type_configured) {
        int type = 0;
        ret = impl->head_bucket(&type);
        cfg._bucket_type = ret == 0 ? type : 0;
        if (ret != 0) {
            REPORT_FAILURE("head bucket failed: bucket={} endpoint={} ret={} ({})", cfg._bucket,
                           cfg._endpoint, ret, std::strerror(-ret));
            return ret;
        }
    } else {
        LOG_INFO("use configured bucket type: {}", bucket_type_str(cfg._bucket_type));
    }

    if (!cfg._bucket_prefix.empty()) {
        // With a configured type the mount may be a prefix of a bucket we may not HEAD.
        ret = type_configured || cfg._read_only ? check_prefix_by_listing(cfg._bucket_prefix)
                                                : check_prefix_by_head(impl, cfg._bucket_prefix);
    } else {
        std::vector<std::string> items;
        std::string marker;
        ret = list_objects("", 1, marker, nullptr, &items, nullptr, nullptr);
        if (ret != 0) {
            REPORT_FAILURE("list objects failed: bucket={} ret={} ({})", cfg._bucket, ret,
                           std::strerror(-ret));
        }
    }
    if (ret == 0) report_pending_uploads(impl);
    return ret;
}

int TovOps::check_prefix_by_listing(const std::string& prefix) {
    std::vector<std::string> items;
    int ret = list_subitems(prefix, 1, &items);
    if (ret != 0) {
        REPORT_FAILURE("init tov failed: bucket={} prefix={} ret={} ({})", cfg._bucket, prefix, ret,
                       std::strerror(-ret));
        return ret;
    }
    if (items.empty()) {
        // An empty directory is a valid mount: report and go on.
        REPORT_FAILURE(
            "bucket prefix has no children (may be empty or non-existent): bucket={} prefix={}",
            cfg._bucket, prefix);
    }
    return 0;
}

int TovOps::check_prefix_by_head(TovClientImpl* impl, const std::string& prefix) {
    std::string key = prefix;
    if (!key.empty() && key.back() == '/') key.pop_back();
    bool is_dir_obj = false;
    bool is_prefix = false;
    Err err = impl->head_object(key, nullptr, is_dir_obj, is_prefix);
    if (err.code == -ENOENT && cfg._create_prefix) {
        LOG_INFO("create bucket prefix: {}", key);
        return impl->put_object(key, std::string(), S_IFDIR | 0777, cfg._tovfs_uid, cfg._tovfs_gid);
    }
    if (!err.ok()) {
        REPORT_FAILURE("init tov failed: bucket={} prefix={} ret={} reason={}", cfg._bucket, prefix,
                       err.code, err.msg);
        return err.code;
    }
    if (!is_dir_obj && !is_prefix) {
        REPORT_FAILURE("not a directory: bucket={} prefix={}", cfg._bucket, prefix);
        return -ENOTDIR;
    }
    return 0;
}

}  // namespace zarvo::tov::tovfs2
