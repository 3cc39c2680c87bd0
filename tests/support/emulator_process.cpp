/*
 * Launches the emulator as a child process with its stdout on a pipe, reads the first line to
 * learn the loopback address it bound, and then drives it over HTTP. Every control call goes
 * through control(), which uses a fresh libcurl handle per request, collects the answer into a
 * string, and streams PUT and POST bodies from a ReadState cursor. The stats readers parse that
 * answer with jsoncpp. A port of zero means not running: the constructor leaves it at zero on any
 * failure, stop() resets it, and control() refuses to run while it is zero.
 */
#include "emulator_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace zarvo::tov::test {

namespace {

// The whole wait for the announcement line; each poll gets only what is left of this deadline.
constexpr int kStartTimeoutMs = 10000;
constexpr char kListeningPrefix[] = "listening on ";

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and reports all
// of it consumed, since returning less makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Upload cursor for feed(); body is borrowed, so it must outlive the transfer.
struct ReadState {
    const std::string* body;
    size_t pos = 0;
};

// Hands out at most one buffer's worth from pos and returns 0 at the end, which libcurl takes as
// the end of the upload. For example, a 10-byte body with a 4-byte buffer gives 4, 4, 2, then 0.
size_t feed(char* dest, size_t size, size_t n, void* state) {
    auto* s = static_cast<ReadState*>(state);
    size_t len = std::min(size * n, s->body->size() - s->pos);
    std::memcpy(dest, s->body->data() + s->pos, len);
    s->pos += len;
    return len;
}

}  // namespace

EmulatorProcess::EmulatorProcess(EmulatorOptions options) : _options(std::move(options)) {
    // TOV_EMULATOR_BIN in the environment runs another build (a sanitizer build, say).
    const char* bin_env = std::getenv("TOV_EMULATOR_BIN");
    // An empty variable falls back to the built-in path.
    std::string bin = bin_env && *bin_env ? bin_env : TOV_EMULATOR_BIN;
    // Port 0 lets the emulator pick a free port, which it reports on its first stdout line.
    std::vector<std::string> args = {bin,         "--listen",  "127.0.0.1:0",
                                     "--ak",      _options.ak, "--sk",
                                     _options.sk, "--threads", std::to_string(_options.threads)};
    if (!_options.token.empty()) args.insert(args.end(), {"--token", _options.token});
    for (const auto& b : _options.buckets) args.insert(args.end(), {"--bucket", b});
    if (!_options.region.empty()) args.insert(args.end(), {"--region", _options.region});
    if (!_options.data_dir.empty()) args.insert(args.end(), {"--data-dir", _options.data_dir});
    args.insert(args.end(), _options.extra_args.begin(), _options.extra_args.end());

    int fds[2];
    // O_CLOEXEC keeps the original pipe ends out of the exec'd program; only the dup2'd copy on
    // STDOUT survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        _error = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    std::vector<char*> argv;
    // argv points into the strings in args, so args must stay alive until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    _pid = ::fork();
    if (_pid < 0) {
        _error = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    // Child side. If execv fails, _exit(127) skips the parent's atexit handlers and destructors;
    // the parent then sees EOF and reports that the emulator exited before listening.
    if (_pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(fds[1]);
    // The parent's write end was closed just above, so read() returns 0 once the child exits, and
    // a failed start shows up at once rather than as a timeout.
    _stdout_fd = fds[0];

    // The first line is "listening on HOST:PORT".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    // One read may bring part of a line or more than one line, so this loops until a newline is
    // buffered.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            _error = "timed out waiting for the emulator to listen";
            break;
        }
        pollfd p{_stdout_fd, POLLIN, 0};
        // A poll timeout or an interruption loops back to check the deadline again.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(_stdout_fd, buf, sizeof buf);
        if (n <= 0) {
            _error = "the emulator exited before listening";
            break;
        }
        line.append(buf, static_cast<size_t>(n));
    }
    if (!_error.empty()) return;
    // Only the first line is kept; any later output stays unread in the pipe.
    line = line.substr(0, line.find('\n'));
    if (line.rfind(kListeningPrefix, 0) != 0) {
        _error = "unexpected first line: " + line;
        return;
    }
    std::string addr = line.substr(sizeof(kListeningPrefix) - 1);
    size_t colon = addr.rfind(':');
    _host = addr.substr(0, colon);
    _port = static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
}

EmulatorProcess::~EmulatorProcess() { stop(); }

std::string EmulatorProcess::endpoint() const { return _host + ":" + std::to_string(_port); }

std::string EmulatorProcess::url() const { return "http://" + endpoint(); }

// Waits up to 100 polls of 50 ms, about 5 s. The result stays -1 after SIGKILL or a death by
// signal. Because _pid and _stdout_fd are reset, a second call, such as the one from the
// destructor, does nothing and returns -1.
int EmulatorProcess::stop() {
    int result = -1;
    if (_pid > 0) {
        ::kill(_pid, SIGTERM);
        int status = 0;
        bool reaped = false;
        for (int i = 0; i < 100 && !reaped; ++i) {
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                reaped = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (!reaped) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
        } else if (WIFEXITED(status)) {
            result = WEXITSTATUS(status);
        }
        _pid = -1;
    }
    if (_stdout_fd >= 0) {
        ::close(_stdout_fd);
        _stdout_fd = -1;
    }
    _port = 0;
    return result;
}

// Returns false when not running, when the handle cannot be made, or when the transfer fails. The
// HTTP status is written only on transport success, so callers must check both. response is
// appended to, never cleared. NOSIGNAL keeps libcurl from using signals for its 10 s timeout.
bool EmulatorProcess::control(const std::string& method, const std::string& path,
                              const std::string& body, long* status, std::string* response) {
    if (!ok()) return false;
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    std::string url = this->url() + path;
    ReadState state{&body};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, response);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Only PUT and POST send body; giving its size up front sends a Content-Length rather than
    // chunked encoding.
    if (method == "PUT" || method == "POST") {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, feed);
        curl_easy_setopt(curl, CURLOPT_READDATA, &state);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK;
}

// Any failure yields an empty map, so a count read from it with operator[] is 0, the same as no
// requests.
std::map<std::string, std::uint64_t> EmulatorProcess::stats() {
    std::map<std::string, std::uint64_t> out;
    long status = 0;
    std::string body;
    if (!control("GET", "/_emu/stats", "", &status, &body) || status != 200) return out;
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(body);
    if (!Json::parseFromStream(b, in, &root, &errs)) return out;
    const Json::Value& ops = root["ops"];
    for (const auto& name : ops.getMemberNames()) out[name] = ops[name].asUInt64();
    return out;
}

std::uint64_t EmulatorProcess::stats_total() {
    long status = 0;
    std::string body;
    if (!control("GET", "/_emu/stats", "", &status, &body) || status != 200) return 0;
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(body);
    if (!Json::parseFromStream(b, in, &root, &errs)) return 0;
    return root["total"].asUInt64();
}

std::string EmulatorProcess::stats_text() {
    long status = 0;
    std::string body;
    if (!control("GET", "/_emu/stats", "", &status, &body) || status != 200) return {};
    return body;
}

// Any 2xx status counts as success, here and in the setters below.
bool EmulatorProcess::reset_stats() {
    long status = 0;
    std::string body;
    return control("POST", "/_emu/stats/reset", "", &status, &body) && status / 100 == 2;
}

bool EmulatorProcess::set_faults(const std::string& json_rules) {
    long status = 0;
    std::string body;
    return control("PUT", "/_emu/faults", json_rules, &status, &body) && status / 100 == 2;
}

bool EmulatorProcess::clear_faults() {
    long status = 0;
    std::string body;
    return control("DELETE", "/_emu/faults", "", &status, &body) && status / 100 == 2;
}

bool EmulatorProcess::set_limits(const std::string& json_limits) {
    long status = 0;
    std::string body;
    return control("PUT", "/_emu/limits", json_limits, &status, &body) && status / 100 == 2;
}

bool EmulatorProcess::clear_limits() {
    long status = 0;
    std::string body;
    return control("DELETE", "/_emu/limits", "", &status, &body) && status / 100 == 2;
}

// Returns 0 only when the transfer itself failed; any HTTP status, error or not, is passed back,
// and answer is filled only in that case.
long EmulatorProcess::put_keys(const std::string& json_keys, std::string* answer) {
    long status = 0;
    std::string body;
    if (!control("PUT", "/_emu/keys", json_keys, &status, &body)) return 0;
    if (answer) *answer = body;
    return status;
}

}  // namespace zarvo::tov::test
