/*
 * Builds and reshapes ObjectData, a list of segments each kept alive by a shared owner: factories
 * wrap a string, an existing shared buffer or a fresh allocation, and append, slice and flattened
 * share existing owners, copying bytes only when compacting or flattening. Zero-length data holds
 * no segment.
 */
#include "object.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace zarvo::tov::emulator {

ObjectData ObjectData::from_string(std::string s) {
    ObjectData d;
    if (s.empty()) return d;
    auto owner = std::make_shared<const std::string>(std::move(s));
    d._segments.push_back({owner, owner->data(), owner->size()});
    d._size = owner->size();
    return d;
}

namespace {

// 2 << 20 is 2 MiB; bodies of at least this size try an anonymous mapping.
constexpr std::uint64_t kMapMin = 2 << 20;

class AnonymousMapping {
  public:
    AnonymousMapping(void* addr, std::uint64_t len) : _addr(addr), _len(len) {}
    // Copying is deleted so the region is unmapped exactly once, when the last segment sharing
    // this owner goes.
    ~AnonymousMapping() { ::munmap(_addr, _len); }
    AnonymousMapping(const AnonymousMapping&) = delete;
    AnonymousMapping& operator=(const AnonymousMapping&) = delete;
    char* data() const { return static_cast<char*>(_addr); }

  private:
    void* _addr;
    std::uint64_t _len;
};

}  // namespace

ObjectData ObjectData::allocate(std::uint64_t size, char** data) {
    // If the mapping fails the code falls through to a zero-filled string of the same size; either
    // way *data points at writable bytes the caller fills.
    if (size >= kMapMin) {
        void* addr =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (addr != MAP_FAILED) {
            auto mapping = std::make_shared<AnonymousMapping>(addr, size);
            *data = mapping->data();
            return from_shared(mapping, mapping->data(), size);
        }
    }
    auto owner = std::make_shared<std::string>(size, '\0');
    *data = owner->data();
    ObjectData d;
    if (size == 0) return d;
    d._segments.push_back({owner, owner->data(), size});
    d._size = size;
    return d;
}

ObjectData ObjectData::from_shared(std::shared_ptr<const void> owner, const char* data,
                                   std::uint64_t size) {
    ObjectData d;
    if (size == 0) return d;
    d._segments.push_back({std::move(owner), data, size});
    d._size = size;
    return d;
}

void ObjectData::append(const ObjectData& other) {
    for (const auto& s : other._segments) {
        if (s.size) _segments.push_back(s);
    }
    _size += other._size;
}

void ObjectData::append_compacting(const ObjectData& other) {
    constexpr std::uint64_t kMergeLimit = 8 << 20;
    append(other);
    while (_segments.size() >= 2) {
        const Segment& last = _segments[_segments.size() - 1];
        const Segment& prev = _segments[_segments.size() - 2];
        // Merges the last two segments while the earlier one is under 8 MiB and the last is at
        // least half its size: 4 KiB + 4 KiB becomes 8 KiB, another 4 KiB joins to make 12 KiB,
        // but 1 KiB after 12 KiB stays separate.
        if (prev.size >= kMergeLimit || last.size * 2 < prev.size) break;
        std::string merged;
        merged.reserve(prev.size + last.size);
        merged.append(prev.data, prev.size);
        merged.append(last.data, last.size);
        auto owner = std::make_shared<const std::string>(std::move(merged));
        _segments.pop_back();
        _segments.back() = {owner, owner->data(), owner->size()};
    }
}

ObjectData ObjectData::slice(std::uint64_t offset, std::uint64_t length) const {
    ObjectData out;
    if (offset >= _size) return out;
    length = std::min(length, _size - offset);
    std::uint64_t pos = 0;
    for (const auto& s : _segments) {
        if (length == 0) break;
        if (pos + s.size <= offset) {
            pos += s.size;
            continue;
        }
        // Only the first overlapping segment is cut at its start; offset advances with each take,
        // so later ones have skip 0: segments of 10 and 10 bytes, slice(5, 10) takes 5 from each.
        std::uint64_t skip = offset > pos ? offset - pos : 0;
        std::uint64_t take = std::min(s.size - skip, length);
        out._segments.push_back({s.owner, s.data + skip, take});
        out._size += take;
        length -= take;
        offset += take;
        pos += s.size;
    }
    return out;
}

ObjectData ObjectData::flattened() const {
    // With zero or one segment the copy shares the owner and copies no bytes.
    if (_segments.size() <= 1) return *this;
    std::string all;
    all.resize(_size);
    std::uint64_t pos = 0;
    for (const auto& s : _segments) {
        std::memcpy(all.data() + pos, s.data, s.size);
        pos += s.size;
    }
    return from_string(std::move(all));
}

const char* object_kind_name(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::kAppendable:
            return "Appendable";
        case ObjectKind::kDirectory:
            return "Directory";
        case ObjectKind::kNormal:
            break;
    }
    // Any value other than the two named kinds reads as Normal.
    return "Normal";
}

}  // namespace zarvo::tov::emulator
