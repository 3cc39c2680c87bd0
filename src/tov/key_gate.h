// KeyGate orders this mount's requests that write one store key. A file renamed while its object
// was being stored lands the object at the key the upload began with (a multipart upload cannot
// change key) and moves it on from there; a request writing that key in between (another file's
// PUT, an append, a delete, a rename from or onto it) would be carried along in its place, or
// destroy it, or be overwritten by an object set aside and put back. So an upload holds its keys
// (hold) from before the request that stores the object until the object has moved on, and
// TovOps's writing requests pass the gate (pass), waiting while another thread holds or waits to
// hold one of their keys. Any thread; the table's mutex is never held across a request.
#pragma once

#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"

namespace zarvo::tov::tovfs2 {

class KeyGate {
  public:
    // Keys kept by one thread until release() or destruction.
    class Hold {
      public:
        Hold() = default;
        Hold(Hold&& o) noexcept;
        Hold& operator=(Hold&& o) noexcept;
        ~Hold() { release(); }
        void release();

      private:
        friend class KeyGate;
        KeyGate* _gate = nullptr;
        std::thread::id _owner;
        std::vector<std::string> _keys;
    };

    // One request writing its keys, for its scope.
    class Pass {
      public:
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass();

      private:
        friend class KeyGate;
        Pass(KeyGate& gate, std::vector<std::string> keys) : _gate(gate), _keys(std::move(keys)) {}
        KeyGate& _gate;
        std::vector<std::string> _keys;
    };

    KeyGate() = default;
    KeyGate(const KeyGate&) = delete;
    KeyGate& operator=(const KeyGate&) = delete;

    // Waits until no other thread holds any of keys and no request writing one is in flight,
    // then keeps them (empty keys are skipped). Keys are taken in order, so that two holds never
    // wait for each other; a thread keeps one Hold at a time, and its own requests pass at once.
    Hold hold(std::vector<std::string> keys) EXCLUDES(_mtx);
    // For a request writing key (and other, when not empty): waits while another thread holds
    // one of them or waits to hold it.
    Pass pass(const std::string& key, const std::string& other = {}) EXCLUDES(_mtx);
    // Requests and holds waiting for key right now; for diagnostics and tests.
    int waiting(const std::string& key) const EXCLUDES(_mtx);

  private:
    struct Entry {
        std::thread::id holder;  // no thread: not held
        int holds_waiting = 0;
        int passes_waiting = 0;
        int writing = 0;  // requests in flight
    };
    // Sorted, without duplicates or empty keys.
    static std::vector<std::string> ordered(std::vector<std::string> keys);
    void release_hold(std::thread::id owner, const std::vector<std::string>& keys) EXCLUDES(_mtx);
    void end_pass(const std::vector<std::string>& keys) EXCLUDES(_mtx);
    // Drops the entry of key when nothing refers to it any more.
    void forget_idle(const std::string& key) REQUIRES(_mtx);

    mutable Mutex _mtx;
    CondVar _cv;  // on _mtx; broadcast when a hold or a request ends
    std::unordered_map<std::string, Entry> _keys GUARDED_BY(_mtx);
    // Threads holding keys now, with the number of keys each holds.
    std::unordered_map<std::thread::id, int> _holders GUARDED_BY(_mtx);
};

}  // namespace zarvo::tov::tovfs2
