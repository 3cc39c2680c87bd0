/*
 * Serves the metrics endpoint over HTTP with Boost.Beast. `listen` binds on a throwaway io_context
 * and keeps only the raw descriptor. `start` wraps that descriptor in an acceptor on `io`, arms
 * the accept loop and runs `io` on one thread. Each accepted socket becomes a Session that reads a
 * request and answers it, then reads again on keep-alive or lingers and closes. A Session lives as
 * long as some pending handler holds its shared_ptr, and sessions share Impl's `connections`
 * count, which only the server thread touches.
 */
#include "common/metrics_server.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "common/log.h"
#include "common/metrics.h"

namespace zarvo::tov::tovfs2 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A scrape is one short request; anything slower or larger is not a scraper.
constexpr auto kReadTimeout = std::chrono::seconds(10);
// Bounds how long linger_close waits for the client to close after the last answer.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
// Exceeding either limit makes the parse fail, which on_read answers with 400 and a close.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 4 * 1024;
// Connections beyond this are closed at once, so that a flood cannot exhaust descriptors.
constexpr int kMaxConnections = 32;
// Used when the address text is a bare port, as in "9100".
constexpr const char* kDefaultHost = "127.0.0.1";
// Only successful scrapes carry the exposition version; error answers use plain text.
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Leaves *port untouched on failure; 0 is accepted and lets the system pick the port.
bool parse_port(const std::string& text, uint16_t* port) {
    int value = 0;
    if (!parse_int10(text, &value) || value < 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

class Session : public std::enable_shared_from_this<Session> {
  public:
    // The count goes up here and down in the destructor, which runs once the last handler drops
    // its shared_ptr.
    Session(tcp::socket socket, int& connections)
        : _stream(std::move(socket)), _connections(connections) {
        ++_connections;
    }
    ~Session() { --_connections; }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A new parser for each request, since a Beast request_parser handles one message; the
    // deadline also covers the idle wait between keep-alive requests.
    void read() {
        _parser.emplace();
        _parser->header_limit(kHeaderLimit);
        _parser->body_limit(kBodyLimit);
        _stream.expires_after(kReadTimeout);
        http::async_read(
            _stream, _buffer, *_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

  private:
    // Client hang-up, deadline, cancellation and reset end the session quietly, without an answer.
    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset) {
            return close();
        }
        if (ec) {
            LOG_DEBUG("metrics: malformed request: {}", ec.message());
            // keep_alive false sends the write handler to linger_close; version 11 is used because
            // the request may not have parsed far enough to give one.
            return answer(http::status::bad_request, "malformed request\n", false, 11);
        }
        const auto& req = _parser->get();
        const std::string_view target(req.target().data(), req.target().size());
        // The query is ignored: "/metrics?x=1" is served like "/metrics".
        const std::string_view path = target.substr(0, target.find('?'));
        // The path is checked before the method, so "POST /other" gets 404, not 405.
        if (path != "/metrics") {
            return answer(http::status::not_found, "not found\n", req.keep_alive(), req.version());
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            return answer(http::status::method_not_allowed, "only GET and HEAD\n", req.keep_alive(),
                          req.version());
        }
        // render runs on this thread, so every sampled source's read function runs here too.
        answer(http::status::ok, g_metrics.render(), req.keep_alive(), req.version(),
               req.method() == http::verb::head);
    }

    void answer(http::status status, std::string body, bool keep_alive, unsigned version,
                bool head = false) {
        // Held by the write handler, since async_write needs the response alive until it
        // completes.
        auto res = std::make_shared<http::response<http::string_body>>(status, version);
        res->set(http::field::content_type,
                 status == http::status::ok ? kContentType : "text/plain; charset=utf-8");
        if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
        res->keep_alive(keep_alive);
        // HEAD gets the Content-Length a GET would get, with no body; render is still called to
        // learn that length.
        if (head) {
            res->content_length(body.size());
        } else {
            res->body() = std::move(body);
            res->prepare_payload();
        }
        _stream.expires_after(kReadTimeout);
        http::async_write(_stream, *res,
                          [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              if (!res->keep_alive()) return self->linger_close();
                              // The next request reuses `_buffer`, which keeps any bytes the
                              // client already sent ahead.
                              self->read();
                          });
    }

    // Ends the answer, then reads and drops what the client still sends until it closes too:
    // closing with unread bytes would reset the connection, and the reset can destroy the
    // answer before the client has read it.
    void linger_close() {
        beast::error_code ec;
        // Sends FIN after the answer; a failure is ignored, since drain still ends on error or
        // timeout.
        _stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        _stream.expires_after(kLingerTimeout);
        drain();
    }

    // Loops until the read fails, either EOF when the client closes or the linger deadline, then
    // closes.
    void drain() {
        _stream.async_read_some(asio::buffer(_drain),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->drain();
                                });
    }

    void close() {
        beast::error_code ec;
        _stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        _stream.socket().close(ec);
    }

    beast::tcp_stream _stream;
    beast::flat_buffer _buffer;
    std::optional<http::request_parser<http::string_body>> _parser;
    std::array<char, 4096> _drain;
    int& _connections;  // the server's count; touched on the server thread only
};

}  // namespace

bool parse_metrics_address(const std::string& text, std::string* host, uint16_t* port,
                           std::string* error) {
    std::string h = kDefaultHost;
    std::string p = text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) {
            *error = "expected [IPV6]:PORT";
            return false;
        }
        // "[::1]:9100": close is 4, so h is "::1" and p is "9100".
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    if (!parse_port(p, port)) {
        *error = "invalid port '" + p + "'";
        return false;
    }
    boost::system::error_code ec;
    // Only validates the host; listen parses it again.
    asio::ip::make_address(h, ec);
    if (ec) {
        *error = "invalid address '" + h + "'";
        return false;
    }
    *host = h;
    return true;
}

struct MetricsServer::Impl {
    // Bound before the fork, served after it: the listening socket is kept as a plain
    // descriptor in between, since an io_context does not survive a fork by itself.
    int listen_fd = -1;
    // Kept so that start assigns the descriptor with the family it was opened with.
    tcp protocol = tcp::v4();
    std::string local_address;
    asio::io_context io{1};
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    int connections = 0;  // server thread only

    // Re-arms after every accept, failed ones included, and stops only on cancellation or a closed
    // acceptor.
    void accept() {
        acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
            if (!ec) {
                // With 32 sessions alive, a 33rd connection is closed right away and the loop goes
                // on.
                if (connections >= kMaxConnections) {
                    socket.close(ec);
                } else {
                    std::make_shared<Session>(std::move(socket), connections)->read();
                }
            }
            accept();
        });
    }
};

MetricsServer::MetricsServer() : _impl(std::make_unique<Impl>()) {}

// listen_fd is still set only if listen ran without a successful start.
MetricsServer::~MetricsServer() {
    stop();
    if (_impl->listen_fd >= 0) ::close(_impl->listen_fd);
}

std::string MetricsServer::listen(const std::string& address) {
    std::string host;
    uint16_t port = 0;
    std::string error;
    if (!parse_metrics_address(address, &host, &port, &error)) return error;
    tcp::endpoint endpoint(asio::ip::make_address(host), port);
    // The temporary acceptor and io_context only open and bind; release hands the descriptor out,
    // so both can be destroyed.
    asio::io_context setup;
    tcp::acceptor acceptor(setup);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted daemon bind a port that still has connections in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "cannot listen on " + address + ": " + ec.message();
    // Read back so that port 0 reports the real port; IPv6 hosts are bracketed to match the parse
    // syntax.
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    const std::string bound_host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                           : bound.address().to_string();
    _impl->local_address = bound_host + ":" + std::to_string(bound.port());
    _impl->protocol = endpoint.protocol();
    _impl->listen_fd = acceptor.release(ec);
    if (ec) return "cannot listen on " + address + ": " + ec.message();
    return {};
}

std::string MetricsServer::local_address() const { return _impl->local_address; }

void MetricsServer::start() {
    // Does nothing before listen, while running, or after a successful start, since listen_fd is
    // -1 then.
    if (_impl->listen_fd < 0 || _impl->thread.joinable()) return;
    _impl->acceptor.emplace(_impl->io);
    boost::system::error_code ec;
    // On failure listen_fd stays set, and the destructor closes it.
    _impl->acceptor->assign(_impl->protocol, _impl->listen_fd, ec);
    if (ec) {
        LOG_ERROR("metrics: cannot serve on {}: {}", _impl->local_address, ec.message());
        return;
    }
    _impl->listen_fd = -1;  // owned by the acceptor now
    _impl->accept();
    // The raw Impl pointer stays valid because the destructor stops and joins the thread before
    // _impl is freed.
    _impl->thread = std::thread([impl = _impl.get()] {
        pthread_setname_np(pthread_self(), "metrics");
        LOG_INFO("metrics: serving http://{}/metrics", impl->local_address);
        impl->io.run();
    });
}

void MetricsServer::stop() {
    if (!_impl->thread.joinable()) return;
    // Makes io.run return on the server thread; join then waits for it.
    _impl->io.stop();
    _impl->thread.join();
}

}  // namespace zarvo::tov::tovfs2
