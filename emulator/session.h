// One client connection: reads requests with Beast (answering "Expect:
// 100-continue" so uploads do not stall), hands each to the Router, waits any
// injected delay and writes the answer, then goes on while the client keeps the
// connection alive. Injected delays and the --latency-ms wait are asynchronous timers, so a
// waiting answer holds no thread. Runs on the server's threads through a per-connection strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>

#include "http_types.h"
#include "router.h"

namespace zarvo::tov::emulator {

// Request headers above this size are refused with 431.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bodies up to 5 GiB (the largest part or object) plus slack.
constexpr std::uint64_t kBodyLimit = (5ULL << 30) + (1 << 20);

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(boost::asio::ip::tcp::socket socket, Router& router);
    void start();

  private:
    void read_header();
    void on_header(boost::beast::error_code ec);
    void read_body();
    void on_body(boost::beast::error_code ec);
    // Bodies of known length are read straight into the request's string with
    // large socket reads rather than through the parser's buffer.
    void read_body_direct(std::uint64_t length);
    void on_body_direct(boost::beast::error_code ec);
    void process();
    void respond(Request& req, ObjectData* body = nullptr);
    void send(std::shared_ptr<Outcome> out);
    void send_error_and_close(int status, const std::string& code, const std::string& message);
    void close();

    boost::beast::tcp_stream _stream;
    boost::beast::flat_buffer _buffer;
    std::optional<http::request_parser<http::string_body>> _parser;
    std::optional<Request> _direct;  // request whose body read_body_direct() fills
    ObjectData _direct_body;
    boost::asio::steady_timer _timer;
    Router& _router;
    bool _loopback = false;
};

}  // namespace zarvo::tov::emulator
