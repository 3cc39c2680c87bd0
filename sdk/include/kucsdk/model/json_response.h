// A response whose successful answer is a JSON document: the body is collected into a
// string and handed to deserialize(). Used by one thread at a time.
#pragma once

#include <json/json.h>

#include <string>

#include "kucsdk/model/kuc_response.h"

namespace zarvo::tov::sdk {

class JsonResponse : public KucResponse {
  public:
    JsonResponse();
    const std::string& body() const { return _buffer; }

  protected:
    void do_handle_chain(HttpResponse& http_response) override;
    // Reads the operation's members; may throw a JSON conversion exception.
    virtual void deserialize(Json::Value& /*root*/) {}
    virtual void deserialize_header(HttpResponse& /*http_response*/) {}

    std::string _buffer;
    StringOutputStream _str_output_stream{&_buffer};
};

}  // namespace zarvo::tov::sdk
