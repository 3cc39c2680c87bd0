/*
 * Creates a uniquely named directory under the system temporary directory and removes it
 * recursively on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace zarvo::tov::test {

TempDir::TempDir(const std::string& tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so tmpl holds the created path.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    }
    _path = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

}  // namespace zarvo::tov::test
