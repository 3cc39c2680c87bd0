// Stored objects: immutable metadata plus data held as shared segments, so a GET
// streams straight from memory or a mapped file and completing a multipart upload
// or appending never copies earlier bytes. Shared read-only across server threads.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zarvo::tov::emulator {

// A run of bytes kept alive by `owner` (a string, a mapped file, ...).
struct Segment {
    std::shared_ptr<const void> owner;
    const char* data = nullptr;
    std::uint64_t size = 0;
};

class ObjectData {
  public:
    ObjectData() = default;
    static ObjectData from_string(std::string s);
    // `size` writable bytes for a body being received: large ones come from an
    // anonymous mapping, which needs no zero-fill pass before the bytes arrive.
    // (Huge-page advice was measured slower here: it makes faults compact memory.)
    static ObjectData allocate(std::uint64_t size, char** data);
    // Bytes owned by something else (a mapped file) that `owner` keeps alive.
    static ObjectData from_shared(std::shared_ptr<const void> owner, const char* data,
                                  std::uint64_t size);

    std::uint64_t size() const { return _size; }
    const std::vector<Segment>& segments() const { return _segments; }
    void append(const ObjectData& other);
    // Appends and then merges small trailing segments, so an object grown by many
    // small appends keeps few segments while large segments are never copied.
    void append_compacting(const ObjectData& other);
    // Bytes [offset, offset + length), clipped to the data.
    ObjectData slice(std::uint64_t offset, std::uint64_t length) const;
    // One contiguous segment with the same bytes (copies only when needed).
    ObjectData flattened() const;

  private:
    std::vector<Segment> _segments;
    std::uint64_t _size = 0;
};

enum class ObjectKind { kNormal, kAppendable, kDirectory };

const char* object_kind_name(ObjectKind kind);

struct ObjectMeta {
    ObjectKind kind = ObjectKind::kNormal;
    std::string etag;  // without quotes
    std::time_t last_modified = 0;
    std::string content_type;
    std::string content_disposition;
    std::string content_encoding;
    std::string cache_control;
    std::string expires;
    std::string storage_class;
    std::map<std::string, std::string> user_meta;  // lower-case name without the prefix
};

struct Object {
    ObjectMeta meta;
    ObjectData data;
};
using ObjectPtr = std::shared_ptr<const Object>;

// Beast body over ObjectData: serialises the segments without copying them.
struct SegmentsBody {
    using value_type = ObjectData;

    static std::uint64_t size(const value_type& v) { return v.size(); }

    class writer {
      public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
            : _body(body) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            const auto& segs = _body.segments();
            while (_index < segs.size() && segs[_index].size == 0) ++_index;
            if (_index >= segs.size()) return boost::none;
            const Segment& s = segs[_index++];
            return std::make_pair(const_buffers_type(s.data, s.size), _index < segs.size());
        }

      private:
        const value_type& _body;
        size_t _index = 0;
    };
};

}  // namespace zarvo::tov::emulator
