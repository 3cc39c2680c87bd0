/*
 * Public client that forwards each call to a ClientImpl it owns. Each operation method sends its
 * request through the single-request send_request. A few adjust the request first: get_object
 * rejects a key that names only the bucket, and uploads copy calc_md5_on from the client options.
 * Batch sending, presigned URLs and the options come straight from the impl.
 */
#include "kucsdk/tov/client.h"

#include "kucsdk/tov/client_impl.h"

namespace zarvo::tov::sdk {

namespace {

ClientOptions default_regional_options() {
    ClientOptions options;
    // Only the endpoint is set; every other option keeps its default.
    options.endpoint = kDefaultEndpointHost;
    return options;
}

// A key that names nothing but the bucket itself.
bool is_bucket_only_key(const std::string& key) {
    // True for "" and for keys of slashes only, such as "///"; "a/" gives false.
    return key.find_first_not_of('/') == std::string::npos;
}

}  // namespace

Client::Client(const Credential& credential, const ClientOptions& options)
    : _impl(std::make_unique<ClientImpl>(credential, options)) {}

Client::Client(const std::string& ak, const std::string& sk, const ClientOptions& options)
    : Client(Credential(ak, sk), options) {}

// Uses the default endpoint with all other options left at their defaults.
Client::Client(const std::string& ak, const std::string& sk)
    : Client(Credential(ak, sk), default_regional_options()) {}

Client::~Client() = default;

int Client::send_request(KucRequest& req, KucResponse* resp) {
    return _impl->send_request(req, resp);
}

int Client::send_request(int n, KucRequestContext* ctx, int max_parallel,
                         const std::atomic<bool>* flow_control) {
    return _impl->send_request(n, ctx, max_parallel, flow_control);
}

int Client::send_request_epoll(int n, KucRequestContext* ctx, int max_in_flight,
                               const std::atomic<bool>* flow_control, RateLimiter* limiter) {
    return _impl->send_request_epoll(n, ctx, max_in_flight, flow_control, limiter);
}

// Sets the request's cancel flag to 1 and returns; this method neither waits for nor aborts the
// transfer.
void Client::cancel_request(KucRequest& req) { req.get_cancel_code_address()->store(1); }

std::string Client::generate_url(KucRequest& req, int expire_seconds) {
    return _impl->generate_url(req, expire_seconds);
}

const ClientOptions& Client::options() const { return _impl->options(); }

int Client::head_bucket(HeadBucketRequest& req, HeadBucketResponse* resp) {
    return send_request(req, resp);
}

int Client::put_bucket(PutBucketRequest& req, PutBucketResponse* resp) {
    return send_request(req, resp);
}

int Client::get_bucket_location(GetBucketLocationRequest& req, GetBucketLocationResponse* resp) {
    return send_request(req, resp);
}

int Client::list_objects(ListObjectsRequest& req, ListObjectsResponse* resp) {
    return send_request(req, resp);
}

int Client::head_object(HeadObjectRequest& req, HeadObjectResponse* resp) {
    return send_request(req, resp);
}

int Client::get_object(GetObjectRequest& req, GetObjectResponse* resp) {
    // Rejected before any request is built, so resp is left as the caller passed it.
    if (is_bucket_only_key(req.object_name())) return RET_ILLEGAL_ARGUMENT;
    return send_request(req, resp);
}

int Client::put_object(PutObjectRequest& req, PutObjectResponse* resp) {
    // The client option overrides any calc_md5_on the caller set on the request; the same holds
    // for append_object and upload_part.
    req.set_calc_md5_on(options().calc_md5_on);
    return send_request(req, resp);
}

int Client::append_object(AppendObjectRequest& req, AppendObjectResponse* resp) {
    req.set_calc_md5_on(options().calc_md5_on);
    return send_request(req, resp);
}

int Client::delete_object(DeleteObjectRequest& req, DeleteObjectResponse* resp) {
    return send_request(req, resp);
}

int Client::init_multipart_upload(InitMultiUploadRequest& req, InitMultiUploadResponse* resp) {
    return send_request(req, resp);
}

int Client::upload_part(UploadPartRequest& req, UploadPartResponse* resp) {
    req.set_calc_md5_on(options().calc_md5_on);
    return send_request(req, resp);
}

int Client::complete_multipart_upload(CompleteMultipartUploadRequest& req,
                                      CompleteMultipartUploadResponse* resp) {
    return send_request(req, resp);
}

int Client::abort_multipart_upload(AbortMultipartUploadRequest& req,
                                   AbortMultipartUploadResponse* resp) {
    return send_request(req, resp);
}

int Client::rename_object(RenameObjectRequest& req, RenameObjectResponse* resp) {
    return send_request(req, resp);
}

int Client::list_multipart_uploads(ListMultipartUploadsRequest& req,
                                   ListMultipartUploadsResponse* resp) {
    return send_request(req, resp);
}

}  // namespace zarvo::tov::sdk
