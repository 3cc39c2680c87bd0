#!/usr/bin/env bash
# The thread-safety pass accepts a tree whose guarded field is used under its lock, refuses one
# that writes the field after giving the lock back (naming the field and the lock), and refuses
# a source the compilation database does not know rather than leaving it unchecked.
#   thread_safety_test.sh CHECK_SCRIPT SDK_INCLUDE_DIR
set -euo pipefail
check=$1
sdk_include=$2
command -v clang++ >/dev/null || { echo "clang++ missing, skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/common" "$tmp/sdk" "$tmp/build"

# counter.cpp with the given body of add_locked, which gets the lock from its caller.
write_source() {
    cat >"$tmp/src/common/counter.cpp" <<CPP
#include "kucsdk/util/mutex.h"
using zarvo::tov::sdk::Mutex;
using zarvo::tov::sdk::MutexLock;
using zarvo::tov::sdk::UniqueLock;
class Counter {
  public:
    int get() {
        MutexLock lock(_mtx);
        return _n;
    }
    void add_twice() {
        UniqueLock lock(_mtx);
        add_locked(lock);
    }
  private:
    void add_locked(UniqueLock& lock) REQUIRES(_mtx) { $1 }
    Mutex _mtx;
    int _n GUARDED_BY(_mtx) = 0;
};
int use() { Counter c; c.add_twice(); return c.get(); }
CPP
}
cat >"$tmp/build/compile_commands.json" <<JSON
[
{
  "directory": "$tmp/build",
  "command": "/usr/bin/c++ -DSOME_FLAG=1 -I$sdk_include -O2 -std=c++20 -o counter.o -c $tmp/src/common/counter.cpp",
  "file": "$tmp/src/common/counter.cpp"
}
]
JSON

write_source '++_n; lock.unlock(_mtx); lock.lock(_mtx); ++_n;'
"$check" "$tmp/build" "$tmp" >"$tmp/out" 2>&1 || { echo "FAIL: a clean tree was refused"; cat "$tmp/out"; exit 1; }
grep -q "1 passed, 0 failed" "$tmp/out" || { echo "FAIL: $(cat "$tmp/out")"; exit 1; }

write_source '++_n; lock.unlock(_mtx); ++_n; lock.lock(_mtx);'
if "$check" "$tmp/build" "$tmp" >"$tmp/out" 2>&1; then
    echo "FAIL: an unguarded write passed"; exit 1
fi
grep -q "writing variable '_n' requires holding mutex '_mtx' exclusively" "$tmp/out" ||
    { echo "FAIL: $(cat "$tmp/out")"; exit 1; }
grep -q "0 passed, 1 failed" "$tmp/out" || { echo "FAIL: $(cat "$tmp/out")"; exit 1; }

write_source '++_n;'
cp "$tmp/src/common/counter.cpp" "$tmp/sdk/other.cpp"
if "$check" "$tmp/build" "$tmp" >"$tmp/out" 2>&1; then
    echo "FAIL: a file missing from the database passed"; exit 1
fi
grep -q "sdk/other.cpp: not in the compilation database" "$tmp/out" ||
    { echo "FAIL: $(cat "$tmp/out")"; exit 1; }
echo "thread_safety_test passed"
