// The HTTP message types the emulator's layers pass around.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "object.h"

namespace zarvo::tov::emulator {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<SegmentsBody>;

}  // namespace zarvo::tov::emulator
