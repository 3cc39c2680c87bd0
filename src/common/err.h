// `Err`: a result that carries its reason, for calls whose callers log or print why they
// failed (store HEADs, loading the credentials file). Plain value; any thread.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <utility>

namespace zarvo::tov::tovfs2 {

// A result carrying a reason: code is 0 or a negative errno.
struct Err {
    int code = 0;
    std::string msg;

    Err() = default;
    Err(int c, std::string m) : code(c), msg(std::move(m)) {}

    bool ok() const { return code == 0; }
    int as_int() const { return code; }
    // Bracketed form used in log lines: "[code=-2 msg=...]".
    std::string to_string() const { return fmt::format("[code={} msg={}]", code, msg); }
};

inline std::ostream& operator<<(std::ostream& os, const Err& err) { return os << err.to_string(); }

}  // namespace zarvo::tov::tovfs2
