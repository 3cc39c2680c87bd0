/*
 * Implements KeyGate with one mutex, one broadcast condition variable and a per-key Entry table.
 * hold takes its sorted keys one by one, waiting until each has no holder and no write in flight.
 * pass waits until each key has no holder and no waiting hold, then counts a write on it. A queued
 * hold therefore stops new passes on its key. Hold and Pass return their keys through release_hold
 * and end_pass, which wake all waiters, and forget_idle erases entries that nothing refers to.
 */
#include "tov/key_gate.h"

#include <algorithm>
#include <utility>

namespace zarvo::tov::tovfs2 {

KeyGate::Hold::Hold(Hold&& o) noexcept
    : _gate(std::exchange(o._gate, nullptr)), _owner(o._owner), _keys(std::move(o._keys)) {}

KeyGate::Hold& KeyGate::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        // Assigning over a live hold gives its keys back first.
        release();
        _gate = std::exchange(o._gate, nullptr);
        _owner = o._owner;
        _keys = std::move(o._keys);
    }
    return *this;
}

void KeyGate::Hold::release() {
    if (_gate == nullptr) return;
    // The gate pointer is cleared before the call, so a second release does nothing.
    std::exchange(_gate, nullptr)->release_hold(_owner, _keys);
    _keys.clear();
}

KeyGate::Pass::~Pass() { _gate.end_pass(_keys); }

std::vector<std::string> KeyGate::ordered(std::vector<std::string> keys) {
    std::erase(keys, std::string());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

KeyGate::Hold KeyGate::hold(std::vector<std::string> keys) {
    Hold hold;
    hold._keys = ordered(std::move(keys));
    if (hold._keys.empty()) return hold;
    const std::thread::id self = std::this_thread::get_id();
    UniqueLock lk(_mtx);
    for (const std::string& key : hold._keys) {
        Entry& e = _keys[key];  // references into the map stay valid across rehashing
        // Counting itself as waiting keeps forget_idle from erasing the entry and makes new passes
        // on this key wait behind the hold.
        ++e.holds_waiting;
        _cv.wait(lk,
                 [&]() REQUIRES(_mtx) { return e.holder == std::thread::id() && e.writing == 0; });
        --e.holds_waiting;
        // Keys taken earlier stay held while later ones are awaited; taking them in sorted order
        // keeps two holds from each waiting on a key the other has.
        e.holder = self;
    }
    // Counted per thread so pass can recognise a holder by its thread id.
    _holders[self] += static_cast<int>(hold._keys.size());
    hold._gate = this;
    hold._owner = self;
    return hold;
}

void KeyGate::release_hold(std::thread::id owner, const std::vector<std::string>& keys) {
    {
        MutexLock lk(_mtx);
        auto it = _holders.find(owner);
        // The thread stops counting as a holder once all its held keys are given back.
        if (it != _holders.end() && (it->second -= static_cast<int>(keys.size())) <= 0) {
            _holders.erase(it);
        }
        for (const std::string& key : keys) {
            // The entry still exists here: forget_idle never erases a held key.
            _keys[key].holder = std::thread::id();
            forget_idle(key);
        }
    }
    // A broadcast, because waiters for different keys share one condition variable.
    _cv.notify_all();
}

KeyGate::Pass KeyGate::pass(const std::string& key, const std::string& other) {
    // pass("b", "a") yields ["a", "b"]; with the default other, only key remains, since the empty
    // string is dropped.
    std::vector<std::string> keys = ordered({key, other});
    const std::thread::id self = std::this_thread::get_id();
    UniqueLock lk(_mtx);
    // A holder's requests never wait: its own keys are its to write, and waiting for another's
    // could close a circle of holders.
    const bool holder = _holders.count(self) != 0;
    for (const std::string& k : keys) {
        Entry& e = _keys[k];
        if (!holder) {
            ++e.passes_waiting;
            _cv.wait(lk, [&]() REQUIRES(_mtx) {
                return e.holder == std::thread::id() && e.holds_waiting == 0;
            });
            --e.passes_waiting;
        }
        // Counted for holders too, so another thread's hold on this key waits until this write
        // ends.
        ++e.writing;
    }
    return Pass(*this, std::move(keys));
}

void KeyGate::end_pass(const std::vector<std::string>& keys) {
    {
        MutexLock lk(_mtx);
        for (const std::string& key : keys) {
            --_keys[key].writing;
            forget_idle(key);
        }
    }
    _cv.notify_all();
}

int KeyGate::waiting(const std::string& key) const {
    MutexLock lk(_mtx);
    auto it = _keys.find(key);
    // Counts waiters only; the holder and writes in flight are not included.
    return it == _keys.end() ? 0 : it->second.holds_waiting + it->second.passes_waiting;
}

void KeyGate::forget_idle(const std::string& key) {
    auto it = _keys.find(key);
    if (it == _keys.end()) return;
    const Entry& e = it->second;
    // A hold or pass still waiting keeps the entry, e.g. holds_waiting of 1 after end_pass leaves
    // it in place.
    if (e.holder == std::thread::id() && e.holds_waiting == 0 && e.passes_waiting == 0 &&
        e.writing == 0) {
        _keys.erase(it);
    }
}

}  // namespace zarvo::tov::tovfs2
