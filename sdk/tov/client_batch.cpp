// Small batches: up to a window of independent requests in flight at once on one
// multi handle, lent to the calling thread for the batch. Server-side failures (5xx, undecodable answers,
// transport errors) are retried at once within each slot's budget.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "kucsdk/http/http_reactor.h"
#include "kucsdk/tov/client_impl.h"
#include "kucsdk/util/idle_cache.h"
#include "kucsdk/util/util.h"

namespace zarvo::tov::sdk {

namespace {

struct BatchSlot {
    std::unique_ptr<HttpRequest> http;
    HttpRequestContext ctx;
    BodyStart body;
    int64_t sent_us = 0;  // when the current attempt was handed to the reactor
    bool settled = false;
};

// Reactors wait between batches for the next batch of any thread, their connections open, so
// that the two HEADs of the next lookup find them instead of connecting anew.
constexpr size_t kMaxIdleReactors = 4;
constexpr std::chrono::seconds kIdleReactorLimit{20};

// Never destroyed: threads may still finish batches while the process exits.
IdleCache<std::unique_ptr<HttpReactor>>& idle_reactors() {
    static auto* cache =
        new IdleCache<std::unique_ptr<HttpReactor>>(kMaxIdleReactors, kIdleReactorLimit);
    return *cache;
}

std::unique_ptr<HttpReactor> take_reactor(const ClientOptions* options) {
    std::unique_ptr<HttpReactor> reactor = idle_reactors().take();
    if (!reactor) reactor = std::make_unique<HttpReactor>(options);
    reactor->set_options(options);
    return reactor;
}

}  // namespace

void fail_batch_slot(const KucRequestContext& slot, int code, const char* error_code) {
    slot.response->set_error(code, error_code, "request not sent in batch");
    slot.response->set_error_request_id(slot.request->request_id());
}

int ClientImpl::send_request(int n, KucRequestContext* ctx, int max_parallel,
                             const std::atomic<bool>* flow_control) {
    if (n <= 0) return RET_OK;
    if (ctx == nullptr) return RET_ILLEGAL_ARGUMENT;
    for (int i = 0; i < n; ++i) {
        if (ctx[i].request == nullptr || ctx[i].response == nullptr) return RET_ILLEGAL_ARGUMENT;
    }
    int window;
    if (max_parallel > 0) {
        window = std::min(n, max_parallel);
    } else {
        window = std::min(n, _options.max_parallel < 1 ? 10 : _options.max_parallel);
    }

    std::vector<BatchSlot> slots(n);
    // The reactor goes back to the idle ones with its connections open for the next batch.
    // Declared after the slots so that it lets go of every transfer before they go.
    struct ReturnAtExit {
        std::unique_ptr<HttpReactor> reactor;
        ~ReturnAtExit() {
            reactor->abandon();
            idle_reactors().put(std::move(reactor));
        }
    } held{take_reactor(&_options)};
    HttpReactor& reactor = *held.reactor;

    auto fail_unsettled = [&](int code, const char* error_code) {
        for (int i = 0; i < n; ++i) {
            if (!slots[i].settled) fail_batch_slot(ctx[i], code, error_code);
        }
    };
    auto start = [&](int i) -> int {
        BatchSlot& slot = slots[i];
        // The previous attempt's request goes first: dropping it may move the body stream.
        slot.http.reset();
        slot.http = std::make_unique<HttpRequest>();
        int ret = build_http_request(*ctx[i].request, slot.http.get(), false);
        if (ret != RET_OK) {
            SDK_LOG(SDK_LOG_ERROR) << "build http request failed: " << ret;
            fail_unsettled(ret, "BuildRequestFailure");
            return ret;
        }
        slot.body.rewind(*slot.http);
        slot.ctx.request = slot.http.get();
        slot.ctx.response = ctx[i].response->mutable_http_response();
        slot.sent_us = TimeUtil::steady_us();
        ret = reactor.execute(&slot.ctx);
        if (ret != RET_OK) {
            fail_unsettled(ret, "BatchAbandoned");
            return ret;
        }
        return RET_OK;
    };

    const int budget = std::max(0, _options.retry);
    for (int i = 0; i < n; ++i) {
        slots[i].ctx.retry = budget;
        slots[i].ctx.data = &slots[i];
    }
    int next = 0;
    for (; next < window; ++next) {
        int ret = start(next);
        if (ret != RET_OK) return ret;
    }

    int unsettled = n;
    while (unsettled > 0) {
        if (flow_control != nullptr && flow_control->load()) {
            fail_unsettled(RET_PARALLEL_COPY_EXIT, "BatchAbandoned");
            return RET_PARALLEL_COPY_EXIT;
        }
        HttpRequestContext* done = reactor.perform();
        if (done == nullptr) {
            reactor.wait();
            continue;
        }
        BatchSlot* slot = static_cast<BatchSlot*>(done->data);
        const int i = static_cast<int>(slot - slots.data());
        KucResponse* resp = ctx[i].response;
        if (done->rc != CURLE_OK) {
            resp->set_error(STATUS_RPC_FAIL, "HttpExecuteFailure", "");
        } else {
            resp->handle_response(*done->response);
        }
        report_attempt(*ctx[i].request, *resp, *done->response, done->rc == CURLE_OK,
                       slot->sent_us);
        const int status = resp->status_code();
        if (status < 500 || status == 501 || done->retry <= 0) {
            slot->settled = true;
            --unsettled;
            if (next < n) {
                int ret = start(next++);
                if (ret != RET_OK) return ret;
            }
            continue;
        }
        --done->retry;
        resp->reset_for_retry();
        SDK_LOG(SDK_LOG_WARN) << "send_request do retry. last ret status:" << status
                              << " retry count:" << done->retry + 1;
        int ret = start(i);
        if (ret != RET_OK) return ret;
    }
    return RET_OK;
}

}  // namespace zarvo::tov::sdk
