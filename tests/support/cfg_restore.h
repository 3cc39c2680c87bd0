// Saves the configuration fields a test changes and puts their values back when it goes out of
// scope, so that one test's settings never leak into the next.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

namespace zarvo::tov::test {

class CfgRestore {
  public:
    template <typename... Fields>
    explicit CfgRestore(Fields&... fields) {
        (save(fields), ...);
    }
    ~CfgRestore() {
        for (auto it = _undo.rbegin(); it != _undo.rend(); ++it) (*it)();
    }
    CfgRestore(const CfgRestore&) = delete;
    CfgRestore& operator=(const CfgRestore&) = delete;

  private:
    template <typename T>
    void save(T& field) {
        _undo.push_back([&field, v = field] { field = v; });
    }
    template <typename T>
    void save(std::atomic<T>& field) {
        _undo.push_back([&field, v = field.load()] { field.store(v); });
    }

    std::vector<std::function<void()>> _undo;
};

}  // namespace zarvo::tov::test
