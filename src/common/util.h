// Small helpers shared by the whole daemon: `die` for start-up errors, the
// annotated lock types (common/mutex.h), and a scope guard. Everything
// here may be called from any thread; `die` ends the process.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/mutex.h"

namespace zarvo::tov::tovfs2 {

// Writes `msg` and a newline to standard error, flushes it and exits with 1.
[[noreturn]] void die_message(std::string_view msg);

// Formats a start-up error, prints it on standard error and exits with 1.
template <typename... Args>
[[noreturn]] void die(fmt::format_string<Args...> format, Args&&... args) {
    die_message(fmt::format(format, std::forward<Args>(args)...));
}

// Runs a callable when the scope ends unless dismissed.
template <typename F>
class ScopeGuard {
  public:
    explicit ScopeGuard(F fn) : _fn(std::move(fn)) {}
    ~ScopeGuard() {
        if (_active) _fn();
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    void dismiss() { _active = false; }

  private:
    F _fn;
    bool _active = true;
};

// A base-10 int that uses the whole text; false for anything else, including
// overflow. `*out` is written only on success.
bool parse_int10(const std::string& text, int* out);

// The directory part of a file path: the text before the last "/", or "."
// when there is none; a file directly below the root gives "/".
std::string dir_of_path(const std::string& path);

}  // namespace zarvo::tov::tovfs2
