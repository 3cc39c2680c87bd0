// Starts tov-emulator as a child process on a free loopback port for one test,
// and drives its control interface (request counters, faults, limits). Used by
// integration and end-to-end tests from the test's main thread; the destructor
// stops the process and reaps it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zarvo::tov::test {

struct EmulatorOptions {
    std::string ak = "test-ak";
    std::string sk = "test-sk";
    std::string token;                                   // empty: none required
    std::vector<std::string> buckets = {"test-bucket"};  // NAME or NAME:flat|hierarchy|hierarchy_xh
    std::string region;                                  // empty: the emulator's default
    std::string data_dir;                                // empty: memory only
    int threads = 2;
    std::vector<std::string> extra_args;
};

class EmulatorProcess {
  public:
    explicit EmulatorProcess(EmulatorOptions options = {});
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    // True when the process started and announced its port.
    bool ok() const { return _port != 0; }
    const std::string& error() const { return _error; }
    const EmulatorOptions& options() const { return _options; }
    pid_t pid() const { return _pid; }

    const std::string& host() const { return _host; }
    std::uint16_t port() const { return _port; }
    std::string endpoint() const;  // "127.0.0.1:PORT"
    std::string url() const;       // "http://127.0.0.1:PORT"

    // Control interface. Each returns false (or empty) when the call failed.
    std::map<std::string, std::uint64_t> stats();  // operation name -> count
    std::uint64_t stats_total();
    std::string stats_text();  // the whole GET /_emu/stats answer (JSON), empty on failure
    bool reset_stats();
    bool set_faults(const std::string& json_rules);
    bool clear_faults();
    bool set_limits(const std::string& json_limits);
    bool clear_limits();
    // PUT /_emu/keys with a JSON list of {"ak","sk","token"}: the HTTP status (0 when
    // the call itself failed); the answer's body goes to `answer` when given.
    long put_keys(const std::string& json_keys, std::string* answer = nullptr);

    // SIGTERM, then SIGKILL if it does not end within a few seconds; reaps it.
    // Returns the exit status (or -1 when it had to be killed or never ran).
    int stop();

  private:
    bool control(const std::string& method, const std::string& path, const std::string& body,
                 long* status, std::string* response);

    EmulatorOptions _options;
    pid_t _pid = -1;
    int _stdout_fd = -1;
    std::string _host;
    std::uint16_t _port = 0;
    std::string _error;
};

}  // namespace zarvo::tov::test
