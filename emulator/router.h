// Turns one parsed HTTP request into the store operation it names, checks its
// signature, applies injected faults and limits, runs it and builds the answer.
// Also serves the loopback-only control paths under "/_emu/". Called from every
// server thread; holds no state of its own beyond references.
#pragma once

#include <string>

#include "config.h"
#include "control.h"
#include "http_types.h"
#include "keys.h"
#include "multipart.h"
#include "store.h"

namespace zarvo::tov::emulator {

struct Outcome {
    Response res;
    int delay_ms = 0;              // wait this long before answering
    bool drop_connection = false;  // close the connection instead of answering
    bool control = false;          // answer of the /_emu interface: not counted in the stats
};

class Router {
  public:
    Router(const EmulatorConfig& cfg, Store& store, Multipart& multipart, Control& control,
           AccessKeys& keys);

    // `req` is consumed (its body moves into the store). A body received outside
    // the request (`body` non-null) takes the place of req.body().
    Outcome handle(Request& req, bool from_loopback, ObjectData* body = nullptr);

    // Counts one answer by its status in the stats (the session calls it for every
    // answer it sends except those of the control interface).
    void count_answer(int status) { _control.count_status(status); }

    // The wait added before every answer to a store request (not to the control interface).
    int latency_ms() const { return _cfg.latency_ms; }

    // An error answer for requests that could not even be parsed.
    static Response error_response(unsigned version, bool head, int status, const std::string& code,
                                   const std::string& message);

  private:
    struct Context;

    Outcome control_request(Context& ctx);
    Outcome run(Context& ctx);
    Response head_bucket(Context& ctx);
    Response put_bucket(Context& ctx);
    Response bucket_location(Context& ctx);
    Response list_objects(Context& ctx);
    Response list_uploads(Context& ctx);
    Response get_object(Context& ctx, bool head);
    Response put_object(Context& ctx);
    Response append_object(Context& ctx);
    Response delete_object(Context& ctx);
    Response init_multipart(Context& ctx);
    Response upload_part(Context& ctx);
    Response complete_multipart(Context& ctx);
    Response abort_multipart(Context& ctx);
    Response rename_object(Context& ctx);

    const EmulatorConfig& _cfg;
    Store& _store;
    Multipart& _multipart;
    Control& _control;
    AccessKeys& _keys;
};

}  // namespace zarvo::tov::emulator
