// The emulator's HTTP server: one acceptor and keep-alive sessions on a small pool
// of threads running one io_context (no thread per connection). Created and run
// by main(); stop() may be called from any thread, and SIGINT/SIGTERM call it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <string>

#include "config.h"
#include "control.h"
#include "multipart.h"
#include "router.h"
#include "store.h"

namespace zarvo::tov::emulator {

class Server {
  public:
    explicit Server(EmulatorConfig cfg);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the store, creates the configured buckets and binds the listener.
    // Returns false with a message when any of that fails.
    bool start(std::string* error);
    std::string local_address() const;
    // Serves until stop() or a termination signal; returns after all threads ended.
    void run();
    void stop();

  private:
    void do_accept();

    const EmulatorConfig _cfg;
    Store _store;
    Multipart _multipart;
    Control _control;
    AccessKeys _keys;
    Router _router;
    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor;
    boost::asio::signal_set _signals;
};

}  // namespace zarvo::tov::emulator
