// The metrics endpoint: GET /metrics answers g_metrics.render() in the Prometheus text format;
// other paths get 404, other methods 405, malformed requests 400 (and the connection is
// closed). One thread ("metrics") runs an io_context that serves every connection. The
// socket is bound on the main thread before the daemon goes to the background, so that an
// address in use stops the start with a message; the thread is started after the fork.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zarvo::tov::tovfs2 {

// "PORT" (on 127.0.0.1), "ADDRESS:PORT" or "[IPV6]:PORT", port 0 to 65535. False with a
// reason in *error for anything else.
bool parse_metrics_address(const std::string& text, std::string* host, uint16_t* port,
                           std::string* error);

class MetricsServer {
  public:
    MetricsServer();
    // Stops the thread if it runs.
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds and listens on `address` (parse_metrics_address syntax). Empty on success, else
    // the reason.
    std::string listen(const std::string& address);
    // "HOST:PORT" actually bound (the port chosen when 0 was asked for).
    std::string local_address() const;
    // Starts serving on its own thread; call after any fork.
    void start();
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace zarvo::tov::tovfs2
