// Follows a daemon's log from a mark on, for end-to-end tests that change something and wait
// for the line that says it was applied; and replaces small files whole, the way an editor or
// a deployment tool does, so that a daemon re-reading them never sees half a file.
// Test thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zarvo::tov::test {

class LogWatch {
  public:
    // `read_log` returns the whole log text each time it is called.
    explicit LogWatch(std::function<std::string()> read_log) : _read(std::move(read_log)) {}

    // Everything after the mark is "new".
    void mark() { _mark = _read().size(); }
    std::string since_mark() const;
    // Waits until `needle` appears after the mark; false after `timeout`.
    bool wait_for(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // How often `needle` appears after the mark.
    int count(const std::string& needle) const;

  private:
    std::function<std::string()> _read;
    size_t _mark = 0;
};

// The first whole line of `text` that holds `needle`, without its newline; empty when none.
std::string line_with(const std::string& text, const std::string& needle);

// Writes `text` to PATH.tmp and renames it over PATH.
bool replace_file(const std::string& path, const std::string& text);

}  // namespace zarvo::tov::test
