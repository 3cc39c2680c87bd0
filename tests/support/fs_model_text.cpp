// Steps as text: the content of writes, one line per step and back, names for reports.
#include <fcntl.h>

#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fs_model.h"

namespace zarvo::tov::test::fsmodel {

// Gives deterministic bytes from a seed, so a write can be rebuilt from its line; the stride is
// always odd. With seed 5 the stride is 11 and the bytes are 5, 16, 27, …, each taken mod 251.
std::string pattern(std::uint32_t seed, std::int64_t n) {
    std::string s(static_cast<std::size_t>(n), '\0');
    const std::uint64_t stride = 2 * (seed % 97) + 1;
    for (std::int64_t i = 0; i < n; ++i) {
        s[static_cast<std::size_t>(i)] =
            static_cast<char>((seed + static_cast<std::uint64_t>(i) * stride) % 251);
    }
    return s;
}

const char* kind_name(Kind kind) {
    static const char* const kNames[] = {
        "open",    "close",     "write",    "pwrite",    "read",        "pread",   "ftruncate",
        "truncate", "fsync",    "fstat",    "stat",      "mkdir",       "rmdir",   "unlink",
        "rename",  "readdir",   "chmod",    "remount",   "faults",      "other-put",
        "other-delete"};
    // Only the count is checked, so the names must still be kept in the order of Kind.
    static_assert(sizeof kNames / sizeof kNames[0] ==
                  static_cast<std::size_t>(Kind::OtherDelete) + 1);
    return kNames[static_cast<std::size_t>(kind)];
}

namespace {

// A path for a step's line: a long run of one letter as "m*255", so that lines stay short and
// read back.
std::string short_path(const std::string& p) {
    // A run of more than 20 equal characters becomes letter*count, so "d0/" followed by 255 'm'
    // becomes "d0/m*255"; a run of 20 stays literal.
    std::string out;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = i;
        while (j < p.size() && p[j] == p[i]) ++j;
        if (j - i > 20) {
            out += p[i];
            out += "*" + std::to_string(j - i);
        } else {
            out.append(p, i, j - i);
        }
        i = j;
    }
    return out;
}

// The inverse of short_path: a character followed by '*' and digits is repeated that many times,
// so "m*3" becomes "mmm".
std::string long_path(const std::string& p) {
    std::string out;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (i + 1 < p.size() && p[i + 1] == '*') {
            std::size_t end = i + 2;
            while (end < p.size() && std::isdigit(static_cast<unsigned char>(p[end]))) ++end;
            out.append(static_cast<std::size_t>(std::stoi(p.substr(i + 2, end - i - 2))), p[i]);
            i = end - 1;
        } else {
            out += p[i];
        }
    }
    return out;
}

// Written without a leading 0; parse_op reads the value back in base 8.
std::string fmt_octal(int v) {
    std::ostringstream out;
    out << std::oct << v;
    return out.str();
}

const std::vector<std::pair<const char*, int>> kFlagNames = {
    {"CREAT", O_CREAT}, {"EXCL", O_EXCL}, {"TRUNC", O_TRUNC}, {"APPEND", O_APPEND}};

}  // namespace

// Builds "kind key=value …". The offset is written only for the kinds that use it, len only when
// it is positive, and a trailing "&" stands for with_next.
std::string describe(const Op& op) {
    std::string s = kind_name(op.kind);
    auto add = [&](const std::string& k, const std::string& v) { s += " " + k + "=" + v; };
    if (op.slot >= 0) add("fd", std::to_string(op.slot));
    if (!op.path.empty()) add("path", short_path(op.path));
    if (!op.path2.empty()) add("to", short_path(op.path2));
    if (op.kind == Kind::Open) {
        const int acc = op.flags & O_ACCMODE;
        // RDONLY has no bit of its own, so it is told apart through O_ACCMODE.
        std::string f = acc == O_RDONLY ? "RDONLY" : acc == O_WRONLY ? "WRONLY" : "RDWR";
        for (const auto& [name, bit] : kFlagNames) {
            if (op.flags & bit) f += std::string("|") + name;
        }
        add("flags", f);
    }
    if (op.kind == Kind::Pwrite || op.kind == Kind::Pread || op.kind == Kind::Ftruncate ||
        op.kind == Kind::Truncate) {
        add("off", std::to_string(op.off));
    }
    if (op.len > 0) add("len", std::to_string(op.len));
    if (op.kind == Kind::Write || op.kind == Kind::Pwrite || op.kind == Kind::OtherPut) {
        add("seed", std::to_string(op.seed));
    }
    if (op.kind == Kind::Chmod) add("mode", fmt_octal(op.mode));
    if (op.kind == Kind::Faults) add("rules", op.faults.empty() ? "none" : op.faults);
    if (op.with_next) s += " &";
    return s;
}

// Returns nullopt for an empty line, an unknown kind, a word without '=', or an unknown key; the
// numeric conversions throw on text that is not a number.
std::optional<Op> parse_op(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) return std::nullopt;
    Op op;
    bool known = false;
    for (int k = 0; k <= static_cast<int>(Kind::OtherDelete); ++k) {
        if (word == kind_name(static_cast<Kind>(k))) {
            op.kind = static_cast<Kind>(k);
            known = true;
        }
    }
    if (!known) return std::nullopt;
    while (in >> word) {
        if (word == "&") {
            op.with_next = true;
            continue;
        }
        const auto eq = word.find('=');
        if (eq == std::string::npos) return std::nullopt;
        const std::string key = word.substr(0, eq);
        const std::string value = word.substr(eq + 1);
        if (key == "fd") {
            op.slot = std::stoi(value);
        } else if (key == "path") {
            op.path = long_path(value);
        } else if (key == "to") {
            op.path2 = long_path(value);
        } else if (key == "off") {
            op.off = std::stoll(value);
        } else if (key == "len") {
            op.len = std::stoll(value);
        } else if (key == "seed") {
            op.seed = static_cast<std::uint32_t>(std::stoul(value));
        } else if (key == "mode") {
            // Base 8, matching fmt_octal.
            op.mode = static_cast<int>(std::stoul(value, nullptr, 8));
        } else if (key == "rules") {
            op.faults = value == "none" ? "" : value;
        } else if (key == "flags") {
            std::istringstream parts(value);
            std::string part;
            // RDONLY matches nothing here, so the access bits stay as op.flags started.
            while (std::getline(parts, part, '|')) {
                if (part == "WRONLY") op.flags |= O_WRONLY;
                if (part == "RDWR") op.flags |= O_RDWR;
                for (const auto& [name, bit] : kFlagNames) {
                    if (part == name) op.flags |= bit;
                }
            }
        } else {
            return std::nullopt;
        }
    }
    return op;
}

const char* Model::handle_name(Handle h) {
    static const char* const kNames[] = {"closed",   "fresh",    "memory",   "stream", "window",
                                         "large-ro", "large-rw", "large-wo", "append"};
    static_assert(sizeof kNames / sizeof kNames[0] == static_cast<std::size_t>(Handle::Append) + 1);
    return kNames[static_cast<std::size_t>(h)];
}

// Gives an empty string for a closed or directory slot. Otherwise, with part_size 100 and 150
// known staged bytes, a stream handle reads "stream>part".
std::string Model::state_of(const Op& op) const {
    if (!slot_open(op.slot) || _fds[op.slot]->dir) return "";
    const File& f = _files.at(_fds[op.slot]->file);
    return std::string(handle_name(f.h)) +
           (f.staged.unknown() || f.staged.alts.front().size() < static_cast<size_t>(_cfg.part_size)
                ? ""
                : ">part");
}

}  // namespace zarvo::tov::test::fsmodel
