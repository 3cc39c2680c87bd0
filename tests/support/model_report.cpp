// Reports of the model-based test: shrinking a failing sequence by delta debugging, the script
// that replays it on a mount, and the report of one seed.
#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/model_runner.h"

namespace zarvo::tov::test::fsmodel {

namespace {

// Shrinking keeps a shorter sequence only when its failure gives this same key, so a cut that
// turns the bug into a different failure is rejected. For example, status 2 with the message
// "pread slot 1 got 4096 bytes, model 8192" gives the key "2 pread got 4096 bytes".
std::string signature(const RunResult& r) {
    // The step kind and what differed, without sizes and offsets.
    std::string m = r.message.substr(0, r.message.find(' '));
    const auto got = r.message.find("got ");
    // With no comma after "got ", the count becomes npos minus the position, and substr then takes
    // the rest of the message.
    if (got != std::string::npos) m += " " + r.message.substr(got, r.message.find(',', got) - got);
    return std::to_string(r.status) + " " + m;
}

// Turns a string into a Python literal for the script. Only quotes and backslashes are escaped. A
// string longer than 40 characters made of a single repeated character becomes a multiplication:
// 50 letters 'a' give "a" * 50.
std::string py_str(const std::string& s) {
    if (s.size() > 40 && std::all_of(s.begin(), s.end(), [&](char c) { return c == s.back(); })) {
        return "\"" + std::string(1, s.back()) + "\" * " + std::to_string(s.size());
    }
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    // The quoted form built above is dropped here in favour of two literals joined by +. "d/"
    // followed by 45 'x' gives "d/" + "x" * 45, because the tail now takes the repeated-character
    // branch.
    if (s.size() > 40) {
        // A long name under directories: split where the repetition starts.
        const auto slash = s.rfind('/');
        if (slash != std::string::npos)
            return py_str(s.substr(0, slash + 1)) + " + " + py_str(s.substr(slash + 1));
    }
    return out + "\"";
}

// Names the access mode and only O_CREAT, O_EXCL, O_TRUNC and O_APPEND. Any other bits in the
// flags do not appear in the script.
std::string py_flags(int flags) {
    const int acc = flags & O_ACCMODE;
    std::string f = acc == O_RDONLY ? "os.O_RDONLY" : acc == O_WRONLY ? "os.O_WRONLY" : "os.O_RDWR";
    if (flags & O_CREAT) f += "|os.O_CREAT";
    if (flags & O_EXCL) f += "|os.O_EXCL";
    if (flags & O_TRUNC) f += "|os.O_TRUNC";
    if (flags & O_APPEND) f += "|os.O_APPEND";
    return f;
}

// Each step becomes a call to one of the helpers defined in the script's preamble, keyed by slot
// number into its fd table. Written data travels as seed and length, and the script's pat()
// rebuilds the bytes from them.
std::string py_call(const Op& op) {
    const std::string s = std::to_string(op.slot);
    switch (op.kind) {
        case Kind::Open:
            return "o(" + s + ", " + py_str(op.path) + ", " + py_flags(op.flags) + ")";
        case Kind::Close:
            return "c(" + s + ")";
        case Kind::Write:
            return "w(" + s + ", " + std::to_string(op.seed) + ", " + std::to_string(op.len) + ")";
        case Kind::Pwrite:
            return "pw(" + s + ", " + std::to_string(op.off) + ", " + std::to_string(op.seed) +
                   ", " + std::to_string(op.len) + ")";
        case Kind::Read:
            return "r(" + s + ", " + std::to_string(op.len) + ")";
        case Kind::Pread:
            return "pr(" + s + ", " + std::to_string(op.off) + ", " + std::to_string(op.len) + ")";
        case Kind::Ftruncate:
            return "ft(" + s + ", " + std::to_string(op.off) + ")";
        case Kind::Truncate:
            return "tr(" + py_str(op.path) + ", " + std::to_string(op.off) + ")";
        case Kind::Fsync:
            return "fs(" + s + ")";
        case Kind::Fstat:
            return "fst(" + s + ")";
        case Kind::Stat:
            return "st(" + py_str(op.path) + ")";
        case Kind::Mkdir:
            return "md(" + py_str(op.path) + ")";
        case Kind::Rmdir:
            return "rd(" + py_str(op.path) + ")";
        case Kind::Unlink:
            return "ul(" + py_str(op.path) + ")";
        case Kind::Rename:
            return "mv(" + py_str(op.path) + ", " + py_str(op.path2) + ")";
        case Kind::Readdir:
            return "ls(" + py_str(op.path) + ")";
        case Kind::Chmod: {
            char mode[16];
            // Printed as a Python octal literal such as 0o644, which ch and fch pass straight to
            // chmod.
            std::snprintf(mode, sizeof mode, "0o%o", static_cast<unsigned>(op.mode));
            // A step with a slot changes the mode through the open descriptor. A slot below zero
            // means the step works by path.
            return op.slot >= 0 ? "fch(" + s + ", " + mode + ")"
                                : "ch(" + py_str(op.path) + ", " + mode + ")";
        }
        case Kind::Remount:
            return "remount()";
        case Kind::Faults:
            return "faults(" + py_str(op.faults) + ")";
        case Kind::OtherPut:
            return "other_put(" + py_str(op.path) + ", " + std::to_string(op.seed) + ", " +
                   std::to_string(op.len) + ")";
        case Kind::OtherDelete:
            return "other_rm(" + py_str(op.path) + ")";
    }
    // Reached only for a kind outside the cases above; the step then becomes an empty call.
    return "";
}

}  // namespace

// Delta debugging: it repeatedly drops one of n chunks of units and keeps any shorter sequence for
// which fails still returns true. Each call to fails counts against the budget, so the result may
// be only partly reduced.
std::vector<Op> shrink(const std::vector<Op>& ops,
                       const std::function<bool(const std::vector<Op>&)>& fails, int budget) {
    // Units: a pair of steps on two threads goes or stays as one.
    std::vector<std::vector<Op>> units;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        units.push_back({ops[i]});
        // with_next on the last step has no partner, so that step forms a unit of one.
        if (ops[i].with_next && i + 1 < ops.size()) units.back().push_back(ops[++i]);
    }
    auto flat = [](const std::vector<std::vector<Op>>& u) {
        std::vector<Op> out;
        for (const auto& v : u) out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    int tries = 0;
    std::size_t n = 2;
    while (units.size() >= 2 && tries < budget) {
        // Rounded up, so the last chunk may be short. With 10 units and n = 2 the chunk is 5, and
        // the sequence is tried without units 0–4, then without units 5–9.
        const std::size_t chunk = (units.size() + n - 1) / n;
        bool reduced = false;
        for (std::size_t start = 0; start < units.size() && tries < budget; start += chunk) {
            std::vector<std::vector<Op>> cand(units.begin(), units.begin() + start);
            // The candidate is everything except the current chunk. min keeps the last, shorter
            // chunk from running past the end.
            cand.insert(cand.end(), units.begin() + std::min(units.size(), start + chunk),
                        units.end());
            ++tries;
            if (fails(flat(cand))) {
                units = std::move(cand);
                // After a successful cut the chunks grow again, but n stays at 2 or more.
                n = std::max<std::size_t>(n - 1, 2);
                reduced = true;
                break;
            }
        }
        if (!reduced) {
            // Once every chunk is a single unit and no single unit can be dropped, the sequence
            // cannot shrink further this way.
            if (n >= units.size()) break;
            // Finer chunks next round: with 10 units, n goes from 2 to 4 (chunk 3), then 8, then
            // 10.
            n = std::min(units.size(), n * 2);
        }
    }
    // Pairs that fail as well one after the other are shown that way.
    for (auto& u : units) {
        // Only two-step units are tried here, and only while budget remains.
        if (u.size() != 2 || tries >= budget) continue;
        auto trial = units;
        for (auto& v : trial) {
            // Matches the unit by its index, so only this pair's first step loses with_next in the
            // copy.
            if (&v - trial.data() == &u - units.data()) v.front().with_next = false;
        }
        ++tries;
        if (fails(flat(trial))) units = std::move(trial);
    }
    return flat(units);
}

// Writes a standalone Python script. Each step runs through run(), which prints ok or DIFF against
// the value the model expects. Pairs run on two threads through both().
std::string python_repro(const std::vector<Op>& ops, const Profile& profile) {
    std::ostringstream out;
    out << "#!/usr/bin/env python3\n"
        << "# Mount options: ";
    for (const auto& o : profile.options) out << "-o " << o << " ";
    out << "\n# Usage: repro.py MOUNT_POINT  (REMOUNT: a shell command that unmounts and mounts "
           "again;\n# EMU: the emulator's URL, for fault steps; STORE: \"tov-store-tool ENDPOINT "
           "AK SK BUCKET\",\n# for another client's steps)\n"
        << R"(import errno, hashlib, os, stat, subprocess, sys, threading, time, urllib.request
D = os.path.join(sys.argv[1], "repro")
fd = {}
def pat(seed, n):
    k = 2 * (seed % 97) + 1
    return bytes((seed + i * k) % 251 for i in range(n))
def o(s, p, f): fd[s] = os.open(os.path.join(D, p), f, 0o644); return 0
def c(s): os.close(fd.pop(s)); return 0
def w(s, seed, n): return os.write(fd[s], pat(seed, n))
def pw(s, off, seed, n): return os.pwrite(fd[s], pat(seed, n), off)
def r(s, n): return os.read(fd[s], n)
def pr(s, off, n): return os.pread(fd[s], n, off)
def ft(s, n): os.ftruncate(fd[s], n); return 0
def tr(p, n): os.truncate(os.path.join(D, p), n); return 0
def fs(s): os.fsync(fd[s]); return 0
def fst(s): x = os.fstat(fd[s]); return (x.st_size, x.st_nlink)
def st(p): x = os.stat(os.path.join(D, p)); return "dir" if stat.S_ISDIR(x.st_mode) else x.st_size
def md(p): os.mkdir(os.path.join(D, p)); return 0
def rd(p): os.rmdir(os.path.join(D, p)); return 0
def ul(p): os.unlink(os.path.join(D, p)); return 0
def mv(a, b): os.rename(os.path.join(D, a), os.path.join(D, b)); return 0
def ch(p, m): os.chmod(os.path.join(D, p), m); return 0
def fch(s, m): os.fchmod(fd[s], m); return 0
def ls(p):
    q = os.path.join(D, p)
    return sorted(n + ("/" if os.path.isdir(os.path.join(q, n)) else "") for n in os.listdir(q))
def remount():
    for s in list(fd): c(s)
    subprocess.run(os.environ["REMOUNT"], shell=True, check=True)
    return 0
def faults(rules):
    req = urllib.request.Request(os.environ["EMU"] + "/_emu/faults", data=rules.encode(),
                                 method="PUT" if rules else "DELETE")
    urllib.request.urlopen(req).read()
    return 0
def other(args, data=None):
    subprocess.run(os.environ["STORE"].split() + args, input=data, check=True)
    time.sleep()" << kOtherClientWaitMs / 1000.0 << R"()
    return 0
def other_put(p, seed, n): return other(["put", "repro/" + p, "-"], pat(seed, n))
def other_rm(p): return other(["rm", "repro/" + p])
def run(label, f, want):
    try:
        got = f()
    except OSError as e:
        got = errno.errorcode[e.errno]
    if isinstance(got, bytes):
        got = (len(got), hashlib.md5(got).hexdigest()[:12])
    print("ok  " if got == want or want is None else "DIFF", label, "got", got, "model", want)
def both(f, g):
    t = threading.Thread(target=f); t.start(); g(); t.join()
os.mkdir(D)
)";
    // A fresh model is replayed alongside the steps, both to compute expected answers and to
    // decide which steps the script includes.
    Model model(profile.model);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        // Steps the model says cannot apply at this point are left out of the script.
        if (!model.applicable(op)) continue;
        // Steps a copy, so working out an expectation does not advance the model; the model
        // advances only after the line is written.
        auto want_of = [&](const Op& x) {
            Model trial = model;
            const Expect e = trial.step(x);
            // The script's helpers for remounts, fault rules and the other client's changes return
            // 0, so 0 is what the model expects from them.
            if (x.kind == Kind::Remount || x.kind == Kind::Faults || x.kind == Kind::OtherPut ||
                x.kind == Kind::OtherDelete) {
                return std::string("0");
            }
            // An error is given by name, the form the script gets from errno.errorcode.
            if (e.want.err != 0) return "\"" + errno_name(e.want.err) + "\"";
            switch (x.kind) {
                case Kind::Write:
                case Kind::Pwrite:
                    return std::to_string(e.want.n);
                case Kind::Read:
                case Kind::Pread: {
                    // None makes run() print ok whatever the read returns.
                    if (e.unchecked || e.reads.empty()) return std::string("None");
                    unsigned char md[16];
                    unsigned int len = 0;
                    EVP_Digest(e.reads.front().data(), e.reads.front().size(), md, &len, EVP_md5(),
                               nullptr);
                    static const char* kHex = "0123456789abcdef";
                    std::string hex;
                    // The first 6 bytes of the MD5 give 12 hex digits, matching the script's
                    // hexdigest()[:12] next to the length.
                    for (unsigned k = 0; k < 6; ++k) {
                        hex += kHex[md[k] >> 4];
                        hex += kHex[md[k] & 15];
                    }
                    return "(" + std::to_string(e.reads.front().size()) + ", \"" + hex + "\")";
                }
                case Kind::Stat:
                    return e.want.is_dir ? std::string("\"dir\"") : std::to_string(e.want.size);
                case Kind::Fstat:
                    if (e.want.is_dir) return std::string("None");
                    return "(" + std::to_string(e.want.size) + ", " + std::to_string(e.want.nlink) +
                           ")";
                case Kind::Readdir: {
                    std::string l = "[";
                    // The trailing ", " before the bracket is valid Python.
                    for (const auto& n : e.want.names) l += py_str(n) + ", ";
                    return l + "]";
                }
                default:
                    return std::string("0");
            }
        };
        auto line = [&](const Op& x) {
            std::string label = describe(x);
            // Labels are cut to 60 characters to keep script lines short; the label does not take
            // part in the comparison.
            if (label.size() > 60) label = label.substr(0, 60);
            return "run(" + py_str(label) + ", lambda: " + py_call(x) + ", " + want_of(x) + ")";
        };
        // A pair runs as the runner runs it: only when the second step still applies after the
        // first, whose effect the second's expected answer includes; otherwise one by one.
        if (op.with_next && i + 1 < ops.size()) {
            const Op& second = ops[i + 1];
            // Applies the first step to a copy only, to check whether the second step still
            // applies afterwards.
            Model after = model;
            (void)after.step(op);
            if (second.kind != Kind::Remount && second.kind != Kind::Faults &&
                second.kind != Kind::OtherPut && second.kind != Kind::OtherDelete &&
                after.applicable(second)) {
                // The first step's expectation is taken before the swap, from the state before it.
                const std::string first_line = line(op);
                // From here on the model is in the state after the first step, so the second
                // step's expectation includes its effect.
                std::swap(model, after);
                const std::string second_line = line(second);
                out << "both(lambda: " << first_line << ",\n     lambda: " << second_line << ")\n";
                (void)model.step(second);
                // The second step has been written as part of the pair and must not be emitted
                // again.
                ++i;
                continue;
            }
        }
        // The script's remount() closes every descriptor before remounting, so the model closes
        // each open slot too and stays in step with it.
        if (op.kind == Kind::Remount) {
            for (int s = 0; s < kSlots; ++s) {
                if (model.slot_open(s)) {
                    Op close;
                    close.kind = Kind::Close;
                    close.slot = s;
                    (void)model.step(close);
                }
            }
        }
        out << line(op) << "\n";
        (void)model.step(op);
    }
    return out.str();
}

// Runs one seed and returns early when it passes or fails only on a known issue. Otherwise it
// shrinks the steps and builds a report with a numbered listing and a Python reproduction.
Finding check_seed(ModelMount& mount, const Profile& profile, std::uint64_t seed, int length,
                   const GenOptions& gen, const RunOptions& options, int shrink_budget) {
    // Shared across calls, so every run and every replay gets a new directory, for example m7-1,
    // then m7-2 for seed 7, and none sees another's files.
    static int serial = 0;
    auto fresh_dir = [&] { return "m" + std::to_string(seed) + "-" + std::to_string(++serial); };
    Finding f;
    f.result = generate(mount, profile, fresh_dir(), seed, length, gen, options);
    if (f.result.status == RunResult::kPassed || f.result.status == RunResult::kKnown) return f;
    const std::string sig = signature(f.result);
    // Holds the most recent replay that failed the same way; the shrunk header reports its step
    // and message.
    RunResult last = f.result;
    std::ostringstream rep;
    rep << "profile " << profile.name << " seed " << seed << " length " << length
        << (gen.two_threads ? " two-threads" : "") << ": step " << f.result.step << " of "
        << f.result.ops.size() << ": " << f.result.message << "\n";
    try {
        f.shrunk = shrink(
            f.result.ops,
            [&](const std::vector<Op>& ops) {
                RunResult r = replay(mount, profile, fresh_dir(), ops, options);
                // A replay that passes, or fails in some other way, counts as not failing, so
                // shrinking stays on the same bug.
                if (signature(r) != sig) return false;
                last = r;
                return true;
            },
            shrink_budget);
        std::ostringstream shrunk;
        shrunk << "shrunk to " << f.shrunk.size() << " steps (step " << last.step
               << "): " << last.message << "\n";
        for (std::size_t i = 0; i < f.shrunk.size(); ++i) {
            shrunk << "  " << i << ": " << describe(f.shrunk[i]) << "\n";
        }
        shrunk << "--- reproduction ---\n" << python_repro(f.shrunk, profile);
        rep << shrunk.str();
    } catch (const std::exception& e) {
        // The finding stands even when cutting it down fails: the seed reproduces it.
        rep << "shrinking it failed: " << e.what() << "\n";
        // With no shrunk sequence, the full generated sequence is listed instead.
        for (std::size_t i = 0; i < f.result.ops.size(); ++i) {
            rep << "  " << i << ": " << describe(f.result.ops[i]) << "\n";
        }
    }
    f.report = rep.str();
    return f;
}

}  // namespace zarvo::tov::test::fsmodel
