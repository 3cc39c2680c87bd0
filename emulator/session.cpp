/*
 * Drives one connection through a read-and-answer loop: read_header parses the header within
 * limits, on_header answers any 100-continue, and read_body lets the parser read the body or, for
 * a Content-Length of 256 KiB or more, reads it straight into an ObjectData buffer. Both paths end
 * in respond, which asks the Router, may wait on the timer, and hands the answer to send, which
 * writes it and returns to read_header or closes. Every handler captures shared_from_this(), so
 * the Session lives while some operation on it is pending.
 */
#include "session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "wire.h"

namespace zarvo::tov::emulator {

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {
// A client that sends no next request for this long is disconnected.
constexpr auto kIdleTimeout = std::chrono::seconds(300);
// Bodies from this size on bypass the parser (see read_body_direct).
constexpr std::uint64_t kDirectBodyMin = 256 * 1024;
}  // namespace

// If the peer address cannot be read, _loopback stays false; failures to set the socket options
// are ignored and defaults remain.
Session::Session(asio::ip::tcp::socket socket, Router& router)
    : _stream(std::move(socket)), _timer(_stream.get_executor()), _router(router) {
    beast::error_code ec;
    auto peer = _stream.socket().remote_endpoint(ec);
    _loopback = !ec && peer.address().is_loopback();
    _stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    // Large buffers let one system call move more of a big object.
    _stream.socket().set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
}

void Session::start() {
    // Dispatching onto the stream's strand executor makes the first read run where all later
    // handlers run.
    asio::dispatch(_stream.get_executor(), [self = shared_from_this()] { self->read_header(); });
}

void Session::read_header() {
    // A Beast parser handles one message, so each request gets a fresh parser, and its limits must
    // be set before reading.
    _parser.emplace();
    _parser->header_limit(kHeaderLimit);
    _parser->body_limit(kBodyLimit);
    // Only the wait for the next header is bounded; read_body lifts the deadline.
    _stream.expires_after(kIdleTimeout);
    http::async_read_header(
        _stream, _buffer, *_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void Session::on_header(beast::error_code ec) {
    if (ec == http::error::header_limit)
        return send_error_and_close(431, "RequestHeaderTooLarge", "Request headers are too large");
    if (ec == http::error::body_limit)
        return send_error_and_close(413, "EntityTooLarge", "The body exceeds 5 GiB");
    // Ordinary ends of a connection, such as the client closing, the idle timeout or cancellation,
    // close quietly without an answer.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        return close();
    if (ec) return send_error_and_close(400, "BadRequest", "Malformed request: " + ec.message());
    auto& req = _parser->get();
    if (beast::iequals(req[http::field::expect], "100-continue")) {
        // The client waits for this interim response before sending the body; the captured
        // shared_ptr keeps the response alive until the write completes.
        auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                       req.version());
        http::async_write(_stream, *cont,
                          [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->read_body();
                          });
        return;
    }
    read_body();
}

void Session::read_body() {
    // Large uploads may take long; the idle timeout only guards waiting for a request.
    _stream.expires_never();
    // The parser has already validated Content-Length; chunked bodies have none.
    const auto& fields = _parser->get();
    // E.g. Content-Length 1048576 is at least kDirectBodyMin and is read directly, while 1000, an
    // unparsable value or a chunked body goes through the parser.
    if (auto it = fields.find(http::field::content_length);
        it != fields.end() && !_parser->chunked()) {
        auto length = parse_u64(trim(std::string(it->value())));
        if (length && *length >= kDirectBodyMin) return read_body_direct(*length);
    }
    http::async_read(
        _stream, _buffer, *_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void Session::on_body(beast::error_code ec) {
    if (ec == http::error::body_limit)
        return send_error_and_close(413, "EntityTooLarge", "The body exceeds 5 GiB");
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == http::error::partial_message)
        return close();
    if (ec) return send_error_and_close(400, "BadRequest", "Malformed request: " + ec.message());
    process();
}

void Session::read_body_direct(std::uint64_t length) {
    _direct.emplace();
    // Only the header moves over; the parser is left behind for the next read_header to replace.
    _direct->base() = std::move(_parser->get().base());
    char* body = nullptr;
    _direct_body = ObjectData::allocate(length, &body);
    // Whatever of the body already arrived with the header.
    std::size_t have = std::min<std::uint64_t>(_buffer.size(), length);
    asio::buffer_copy(asio::buffer(body, have), _buffer.data());
    _buffer.consume(have);
    // Completion condition: up to 4 MiB per socket read (asio's default is 64 KiB).
    auto chunk = [](const beast::error_code& ec, std::size_t) -> std::size_t {
        // Returning 0 on error stops the read; otherwise each read may take up to 4 MiB until the
        // buffer is full.
        return ec ? 0 : std::size_t{4} << 20;
    };
    asio::async_read(_stream, asio::buffer(body + have, length - have), chunk,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         self->on_body_direct(ec);
                     });
}

void Session::on_body_direct(beast::error_code ec) {
    // Any error, including a body that ends short, closes the connection without an answer.
    if (ec) return close();
    // The request and body are moved out and the members reset, so the next request on this
    // connection starts empty.
    Request req = std::move(*_direct);
    _direct.reset();
    ObjectData body = std::move(_direct_body);
    _direct_body = ObjectData();
    respond(req, &body);
}

void Session::process() {
    Request req = _parser->release();
    respond(req);
}

void Session::respond(Request& req, ObjectData* body) {
    auto out = std::make_shared<Outcome>(_router.handle(req, _loopback, body));
    // The wait is a timer on this connection's strand: other connections go on being served.
    const int delay_ms = out->delay_ms + (out->control ? 0 : _router.latency_ms());
    if (delay_ms > 0) {
        _timer.expires_after(std::chrono::milliseconds(delay_ms));
        _timer.async_wait([self = shared_from_this(), out](beast::error_code) { self->send(out); });
        return;
    }
    send(out);
}

void Session::send(std::shared_ptr<Outcome> out) {
    if (out->drop_connection) return close();
    // Counted before the write so that a client that has its answer finds it counted.
    if (!out->control) _router.count_answer(out->res.result_int());
    bool keep_alive = out->res.keep_alive();
    http::async_write(
        _stream, out->res,
        [self = shared_from_this(), out, keep_alive](beast::error_code ec, std::size_t) {
            // Closes when the response does not keep the connection alive; otherwise the loop goes
            // back to read the next header.
            if (ec || !keep_alive) return self->close();
            self->read_header();
        });
}

void Session::send_error_and_close(int status, const std::string& code,
                                   const std::string& message) {
    // Before a header is parsed the answer uses HTTP/1.1; for a HEAD request the error response is
    // built without a body.
    unsigned version = 11;
    bool head = false;
    if (_parser && _parser->is_header_done()) {
        version = _parser->get().version();
        head = _parser->get().method() == http::verb::head;
    }
    auto out = std::make_shared<Outcome>();
    out->res = Router::error_response(version, head, status, code, message);
    _router.count_answer(status);
    // The error write gets its own 30-second deadline, so a client that stops reading cannot hold
    // the connection open.
    _stream.expires_after(std::chrono::seconds(30));
    http::async_write(
        _stream, out->res,
        [self = shared_from_this(), out](beast::error_code, std::size_t) { self->close(); });
}

void Session::close() {
    beast::error_code ec;
    // Errors are discarded because close is the last step on every exit path, including after
    // failed writes.
    _stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    _stream.socket().close(ec);
}

}  // namespace zarvo::tov::emulator
