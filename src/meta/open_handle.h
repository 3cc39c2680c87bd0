// OpenHandle: what the kernel holds as the handle value of an open file or directory. The kind
// is fixed when the open happens, so that a release frees what was opened even when the name
// has turned into the other kind in the store since. Created on FUSE workers by open, create
// and opendir; destroyed by release or releasedir.
#pragma once

namespace zarvo::tov::tovfs2 {

class OpenHandle {
  public:
    enum class Kind { kFile, kDir };

    virtual ~OpenHandle() = default;
    OpenHandle(const OpenHandle&) = delete;
    OpenHandle& operator=(const OpenHandle&) = delete;

    Kind kind() const { return _kind; }

  protected:
    explicit OpenHandle(Kind kind) : _kind(kind) {}

  private:
    const Kind _kind;
};

}  // namespace zarvo::tov::tovfs2
