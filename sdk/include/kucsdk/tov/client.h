// The store's client: one method per operation, single requests with retries, small
// batches sent concurrently, and large batches on one event loop. Shared by every thread of the
// filesystem; all per-request state lives on the calling thread's stack.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kucsdk/auth/credential.h"
#include "kucsdk/model/kuc_request.h"
#include "kucsdk/model/kuc_response.h"
#include "kucsdk/tov/client_options.h"
#include "kucsdk/tov/request/bucket_requests.h"
#include "kucsdk/tov/request/multipart_requests.h"
#include "kucsdk/tov/request/object_requests.h"
#include "kucsdk/tov/response/bucket_responses.h"
#include "kucsdk/tov/response/object_responses.h"

namespace zarvo::tov::sdk {

class ClientImpl;
class RateLimiter;

class Client {
  public:
    Client(const Credential& credential, const ClientOptions& options);
    Client(const std::string& ak, const std::string& sk, const ClientOptions& options);
    // Default options against the default regional host.
    Client(const std::string& ak, const std::string& sk);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One request with the retry policy; 0 on success, otherwise the final status
    // (or a return code when the request could not be built). Details are in `resp`.
    int send_request(KucRequest& req, KucResponse* resp);
    // Sends n independent requests concurrently, at most `max_parallel` at a time
    // (<= 0: the options' window). A set `flow_control` flag abandons the batch with
    // RET_PARALLEL_COPY_EXIT. Each slot's outcome is in its response.
    int send_request(int n, KucRequestContext* ctx, int max_parallel,
                     const std::atomic<bool>* flow_control);
    // Sends a large batch from the calling thread alone: up to `max_in_flight` requests in flight
    // (<= 0: the options' max_in_flight, then max_parallel), each retried on its own, every
    // attempt's start paced by `limiter` when it is given and enabled, and the batch abandoned
    // with RET_PARALLEL_COPY_EXIT once `flow_control` reads true. Slots not settled when the
    // batch stops get "BatchAbandoned". Each slot's outcome is in its response.
    int send_request_epoll(int n, KucRequestContext* ctx, int max_in_flight,
                           const std::atomic<bool>* flow_control, RateLimiter* limiter);
    // Aborts a cancelable request in flight; callable from any thread.
    void cancel_request(KucRequest& req);
    // A pre-signed URL for the request, valid for `expire_seconds`; "" when the request
    // cannot be built.
    std::string generate_url(KucRequest& req, int expire_seconds);
    const ClientOptions& options() const;

    int head_bucket(HeadBucketRequest& req, HeadBucketResponse* resp);
    int put_bucket(PutBucketRequest& req, PutBucketResponse* resp);
    int get_bucket_location(GetBucketLocationRequest& req, GetBucketLocationResponse* resp);
    int list_objects(ListObjectsRequest& req, ListObjectsResponse* resp);
    int head_object(HeadObjectRequest& req, HeadObjectResponse* resp);
    int get_object(GetObjectRequest& req, GetObjectResponse* resp);
    int put_object(PutObjectRequest& req, PutObjectResponse* resp);
    int append_object(AppendObjectRequest& req, AppendObjectResponse* resp);
    int delete_object(DeleteObjectRequest& req, DeleteObjectResponse* resp);
    int init_multipart_upload(InitMultiUploadRequest& req, InitMultiUploadResponse* resp);
    int upload_part(UploadPartRequest& req, UploadPartResponse* resp);
    int complete_multipart_upload(CompleteMultipartUploadRequest& req,
                                  CompleteMultipartUploadResponse* resp);
    int abort_multipart_upload(AbortMultipartUploadRequest& req,
                               AbortMultipartUploadResponse* resp);
    int rename_object(RenameObjectRequest& req, RenameObjectResponse* resp);
    int list_multipart_uploads(ListMultipartUploadsRequest& req,
                               ListMultipartUploadsResponse* resp);

    ClientImpl* impl() const { return _impl.get(); }

  private:
    std::unique_ptr<ClientImpl> _impl;
};

}  // namespace zarvo::tov::sdk
