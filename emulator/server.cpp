/*
 * Builds the emulator's server from its config and drives it: the constructor wires the store,
 * access keys and router together, start() loads persisted data, creates the configured buckets,
 * binds the listener and queues the first accept, and run() serves on the configured number of
 * threads until stop(). Each accepted socket gets its own strand and a Session sharing the one
 * Router.
 */
#include "server.h"

#include <boost/asio/strand.hpp>
#include <csignal>
#include <thread>
#include <vector>

#include "session.h"

namespace zarvo::tov::emulator {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Returns null when no data directory is configured, so the Store then keeps everything in memory
// only.
std::unique_ptr<DiskStore> make_disk(const EmulatorConfig& cfg) {
    if (cfg.data_dir.empty()) return nullptr;
    return std::make_unique<DiskStore>(cfg.data_dir);
}
}  // namespace

// Members initialise in declaration order, so _store and _keys exist before _router takes them,
// and _io exists before the acceptor and signal set built on it.
Server::Server(EmulatorConfig cfg)
    : _cfg(std::move(cfg)),
      _store(make_disk(_cfg)),
      _keys(_cfg.keys),
      _router(_cfg, _store, _multipart, _control, _keys),
      _io(_cfg.threads),
      _acceptor(_io),
      _signals(_io, SIGINT, SIGTERM) {}

Server::~Server() { stop(); }

bool Server::start(std::string* error) {
    // Persisted buckets load first; create_bucket with fail_if_exists false then leaves any
    // configured bucket already on disk as it is.
    if (ApiError err = _store.load(); !err.ok()) {
        *error = "cannot load data: " + err.message;
        return false;
    }
    for (const auto& b : _cfg.buckets) {
        if (ApiError err = _store.create_bucket(b.name, b.type, false); !err.ok()) {
            *error = "cannot create bucket " + b.name + ": " + err.message;
            return false;
        }
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(_cfg.host, ec);
    if (ec) {
        *error = "invalid listen address " + _cfg.host + ": " + ec.message();
        return false;
    }
    tcp::endpoint endpoint(address, _cfg.port);
    _acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the previous one succeeded, so ec holds the first failure for the
    // message below.
    if (!ec) _acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) _acceptor.bind(endpoint, ec);
    if (!ec) _acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *error =
            "cannot listen on " + _cfg.host + ":" + std::to_string(_cfg.port) + ": " + ec.message();
        return false;
    }
    _signals.async_wait([this](const boost::system::error_code& e, int) {
        if (!e) stop();
    });
    do_accept();
    return true;
}

std::string Server::local_address() const {
    boost::system::error_code ec;
    auto ep = _acceptor.local_endpoint(ec);
    std::string host = ep.address().to_string();
    if (ep.address().is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

void Server::do_accept() {
    _acceptor.async_accept(asio::make_strand(_io),
                           [this](boost::system::error_code ec, tcp::socket socket) {
                               // An aborted accept or a closed acceptor ends the loop; any other
                               // error drops only that connection and accepting goes on.
                               if (ec == asio::error::operation_aborted || !_acceptor.is_open())
                                   return;
                               if (!ec)
                                   std::make_shared<Session>(std::move(socket), _router)->start();
                               do_accept();
                           });
}

void Server::run() {
    std::vector<std::thread> threads;
    // The calling thread is itself one worker, so only threads-1 more are started; with threads of
    // 1 or less the caller serves alone.
    for (int i = 1; i < _cfg.threads; ++i) threads.emplace_back([this] { _io.run(); });
    _io.run();
    for (auto& t : threads) t.join();
}

void Server::stop() { _io.stop(); }

}  // namespace zarvo::tov::emulator
