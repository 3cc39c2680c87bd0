// Body streams: request bodies are read from an InputStream, answer bodies are
// written to an OutputStream. A stream is used by one transfer thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace zarvo::tov::sdk {

class Stream {
  public:
    virtual ~Stream() = default;
    virtual int last_error() const { return 0; }
    virtual std::string last_error_msg() const { return ""; }
    // Returns 0 on success, -1 when the position is out of range.
    virtual int seek(int64_t pos) = 0;
    virtual int64_t tell() const = 0;
};

class InputStream : public Stream {
  public:
    // Bytes read, 0 at the end, negative on error.
    virtual int64_t read(char* buf, int64_t n) = 0;
    virtual int64_t get_size() const = 0;
};

class OutputStream : public Stream {
  public:
    // Bytes accepted; fewer than n ends the transfer.
    virtual int64_t write(const char* buf, int64_t n) = 0;
    // Announces the total size of the coming body; 0 = ok.
    virtual int reserve(int64_t total) = 0;
    virtual int truncate(int64_t pos) { return seek(pos); }
};

// Reads from a caller's buffer (not owned) or from a string it owns.
class MemoryInputStream : public InputStream {
  public:
    MemoryInputStream(const char* data, int64_t size);
    explicit MemoryInputStream(std::string content);
    MemoryInputStream(const MemoryInputStream&) = delete;
    MemoryInputStream& operator=(const MemoryInputStream&) = delete;

    int seek(int64_t pos) override;
    int64_t tell() const override { return _pos; }
    int64_t read(char* buf, int64_t n) override;
    int64_t get_size() const override { return _size; }
    int64_t read(int64_t n, std::string* out);

  private:
    std::string _owned;
    const char* _data;
    int64_t _size;
    int64_t _pos = 0;
};

// Writes into a caller's buffer of fixed size; bytes beyond it are dropped.
class MemoryOutputStream : public OutputStream {
  public:
    MemoryOutputStream(char* data, int64_t size)
        : _data(data), _size(data == nullptr || size < 0 ? 0 : size) {}

    int seek(int64_t pos) override;
    int64_t tell() const override { return _pos; }
    int64_t write(const char* buf, int64_t n) override;
    int reserve(int64_t total) override { return total > _size ? -1 : 0; }
    int64_t write(const std::string& s) { return write(s.data(), static_cast<int64_t>(s.size())); }

  private:
    char* _data;
    int64_t _size;
    int64_t _pos = 0;
};

// Writes into a caller's string, overwriting from the position and growing it.
class StringOutputStream : public OutputStream {
  public:
    explicit StringOutputStream(std::string* out) : _out(out) {}

    int seek(int64_t pos) override;
    int64_t tell() const override { return _pos; }
    int64_t write(const char* buf, int64_t n) override;
    int reserve(int64_t total) override;
    int truncate(int64_t pos) override;
    int64_t write(const std::string& s) { return write(s.data(), static_cast<int64_t>(s.size())); }

  private:
    std::string* _out;
    int64_t _pos = 0;
};

// Reads a file descriptor (not owned) from a start offset, for `size` bytes
// (-1 = up to the end of the file at construction).
class FileInputStream : public InputStream {
  public:
    FileInputStream(int fd, int64_t start, int64_t size = -1);

    int last_error() const override { return _errno; }
    std::string last_error_msg() const override;
    int seek(int64_t pos) override;
    int64_t tell() const override { return _pos; }
    int64_t read(char* buf, int64_t n) override;
    int64_t get_size() const override { return _size; }
    int64_t read(int64_t n, std::string* out);

  private:
    int _fd;
    int64_t _start;
    int64_t _size;
    int64_t _pos = 0;
    int _errno = 0;
};

// Writes to a file descriptor (not owned) from a start offset.
class FileOutputStream : public OutputStream {
  public:
    FileOutputStream(int fd, int64_t start) : _fd(fd), _start(start) {}

    int last_error() const override { return _errno; }
    std::string last_error_msg() const override;
    int seek(int64_t pos) override;
    int64_t tell() const override { return _pos; }
    int64_t write(const char* buf, int64_t n) override;
    int reserve(int64_t) override { return 0; }
    int truncate(int64_t pos) override;
    int64_t write(const std::string& s) { return write(s.data(), static_cast<int64_t>(s.size())); }

  private:
    int _fd;
    int64_t _start;
    int64_t _pos = 0;
    int _errno = 0;
};

}  // namespace zarvo::tov::sdk
