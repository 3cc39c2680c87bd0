// A temporary directory removed with its contents when the object dies.
// Used by tests of every tier for log files, data dirs and mount points.
#pragma once

#include <filesystem>
#include <string>

namespace zarvo::tov::test {

class TempDir {
public:
    explicit TempDir(const std::string& tag = "tovfs2-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::string str() const { return _path.string(); }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

}  // namespace zarvo::tov::test
