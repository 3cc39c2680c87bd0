// A tiny HTTP/1.1 server on 127.0.0.1 for transport tests: each request is answered by a
// handler running on the connection's own thread; connections are kept alive. Started by the
// constructor, stopped (and every thread joined) by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo::tov::test {

// One parsed request, recorded before its handler runs.
struct SeenRequest {
    std::string method;
    std::string target;                         // path and query as sent
    std::vector<std::string> header_lines;      // as sent, without CR LF
    // A repeated header keeps only its last value here; header_lines keeps every line.
    std::map<std::string, std::string> header;  // lower-case name -> value
    std::string body;
};

struct Reply {
    // serve adds Content-Length from the body when the head carries none.
    std::string head;  // status line and headers, each ending in CR LF, without blank line
    std::string body;
    int delay_ms = 0;    // before anything is sent
    int drip_ms = 0;     // > 0: body sent one byte at a time with this pause
    bool close = false;  // close the connection after the reply
};

class HttpTestServer {
  public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    // Binds port 0 on loopback so the kernel picks a free port, which getsockname reads back; the
    // accept thread starts only after every field is set.
    explicit HttpTestServer(Handler handler) : _handler(std::move(handler)) {
        _listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(_listen_fd, 128);
        socklen_t len = sizeof(addr);
        ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        _accept_thread = std::thread([this] { accept_loop(); });
    }

    // The order matters. The accept thread is joined before the listener closes, and each
    // connection is shut down so that a thread blocked in recv returns.
    ~HttpTestServer() {
        _stop = true;
        _accept_thread.join();
        ::close(_listen_fd);
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (int fd : _conn_fds) ::shutdown(fd, SHUT_RDWR);
            // Threads are taken out under the lock and joined outside it, because finish in each
            // connection thread takes _mutex.
            threads.swap(_conn_threads);
        }
        for (auto& t : threads) t.join();
    }

    int port() const { return _port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(_port); }
    // Counts every connection ever accepted, including the ones already closed.
    int connections() const { return _connections.load(); }
    // Connections not yet closed by either side.
    int open_connections() {
        std::lock_guard<std::mutex> lock(_mutex);
        int open = 0;
        for (int fd : _conn_fds) open += fd >= 0 ? 1 : 0;
        return open;
    }
    // Returns a copy taken under the lock.
    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _seen;
    }

    static std::string status(int code, const std::string& reason) {
        return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    }

  private:
    void accept_loop() {
        while (!_stop) {
            pollfd p{_listen_fd, POLLIN, 0};
            // The 50 ms poll bounds how long a stop takes to be noticed.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(_listen_fd, nullptr, nullptr);
            if (fd < 0) continue;
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            ++_connections;
            std::lock_guard<std::mutex> lock(_mutex);
            _conn_fds.push_back(fd);
            // fd and thread are registered under the lock so that the destructor sees every
            // connection.
            _conn_threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads until the buffer holds n bytes; false on end of stream.
    bool fill(int fd, std::string* buf, size_t n) {
        // recv may bring more than n bytes; the surplus stays in buf as the start of the next
        // request.
        char tmp[65536];
        while (buf->size() < n) {
            ssize_t r = ::recv(fd, tmp, sizeof(tmp), 0);
            if (r <= 0) return false;
            buf->append(tmp, static_cast<size_t>(r));
        }
        return true;
    }

    bool send_all(int fd, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            // MSG_NOSIGNAL makes a closed peer show up as a failed send rather than SIGPIPE.
            ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return false;
            off += static_cast<size_t>(w);
        }
        return true;
    }

    void serve(int fd) {
        std::string buf;
        while (!_stop) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                // Asks for one more byte each round until the blank line ending the head arrives.
                if (!fill(fd, &buf, buf.size() + 1)) return finish(fd);
            }
            SeenRequest req;
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t pos = 0;
            bool first = true;
            // The <= also parses the last line, which has no CR LF: "GET / HTTP/1.1\r\nHost: x"
            // yields the request line, then "Host: x".
            while (pos <= head.size()) {
                size_t eol = head.find("\r\n", pos);
                if (eol == std::string::npos) eol = head.size();
                std::string line = head.substr(pos, eol - pos);
                pos = eol + 2;
                if (first) {
                    size_t s1 = line.find(' ');
                    size_t s2 = line.find(' ', s1 + 1);
                    req.method = line.substr(0, s1);
                    req.target = line.substr(s1 + 1, s2 - s1 - 1);
                    first = false;
                    continue;
                }
                req.header_lines.push_back(line);
                size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(c));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                req.header[name] = value;
            }
            size_t body_len = 0;
            // The body length comes from Content-Length alone; without that header the body is
            // empty.
            if (req.header.count("content-length"))
                body_len = std::stoul(req.header["content-length"]);
            if (!fill(fd, &buf, body_len)) return finish(fd);
            req.body = buf.substr(0, body_len);
            buf.erase(0, body_len);
            {
                std::lock_guard<std::mutex> lock(_mutex);
                // Recorded before the handler runs, so seen() lists a request even while its reply
                // is delayed.
                _seen.push_back(req);
            }
            Reply reply = _handler(req);
            if (reply.delay_ms > 0) pause(reply.delay_ms);
            std::string head_out = reply.head;
            // Only these two spellings are recognised as an existing length header.
            if (head_out.find("Content-Length") == std::string::npos &&
                head_out.find("content-length") == std::string::npos) {
                head_out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            }
            head_out += "\r\n";
            if (reply.drip_ms > 0) {
                if (!send_all(fd, head_out)) return finish(fd);
                for (char c : reply.body) {
                    if (_stop || !send_all(fd, std::string(1, c))) return finish(fd);
                    pause(reply.drip_ms);
                }
            } else if (!send_all(fd, head_out + (req.method == "HEAD" ? "" : reply.body))) {
                return finish(fd);
            }
            if (reply.close) return finish(fd);
        }
        finish(fd);
    }

    // Sleeps in small steps so that stopping the server is not held up.
    void pause(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!_stop && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Marks the slot -1 so that open_connections counts the connection as closed.
    void finish(int fd) {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto& f : _conn_fds) {
            if (f == fd) {
                ::close(fd);
                f = -1;
            }
        }
    }

    Handler _handler;
    int _listen_fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _connections{0};
    std::thread _accept_thread;
    std::mutex _mutex;
    std::vector<int> _conn_fds;              // guarded by _mutex; -1 once closed
    std::vector<std::thread> _conn_threads;  // guarded by _mutex
    std::vector<SeenRequest> _seen;          // guarded by _mutex
};

}  // namespace zarvo::tov::test
