// Object metadata read from answer headers, and its copy/move semantics.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "kucsdk/tov/model/object_meta_data.h"

namespace zarvo::tov::sdk {
namespace {

using Headers = std::map<std::string, std::string>;

// One table row: name labels failures through SCOPED_TRACE, headers is the whole map handed to
// set_by_header, and check inspects the object that results.
struct MetaCase {
    const char* name;
    Headers headers;
    std::function<void(const ObjectMetaData&)> check;
};

TEST(Metadata, SetByHeader) {
    // In the etag cases, quotes are removed only when the value both starts and ends with one and
    // is longer than one character, so a lone quote or a half-quoted value stays as sent. The
    // append offset must be all digits, so "12a" leaves the default of 0.
    const MetaCase cases[] = {
        {"absent_fields_keep_defaults",
         {},
         [](const ObjectMetaData& m) {
             // With no headers both lengths stay at -1, the marker for unknown, and has_etag is
             // false while etag() still returns an empty string.
             EXPECT_EQ(m.content_length(), -1);
             EXPECT_EQ(m.instance_length(), -1);
             EXPECT_FALSE(m.has_etag());
             EXPECT_EQ(m.etag(), "");
             EXPECT_EQ(m.next_append_offset(), 0u);
             EXPECT_TRUE(m.user_meta().empty());
         }},
        {"quoted_etag_is_unquoted",
         {{"etag", "\"abc\""}},
         [](const ObjectMetaData& m) { EXPECT_EQ(m.etag(), "abc"); }},
        {"lone_quote_etag_stays",
         {{"etag", "\""}},
         [](const ObjectMetaData& m) { EXPECT_EQ(m.etag(), "\""); }},
        {"half_quoted_etag_stays",
         {{"etag", "\"abc"}},
         [](const ObjectMetaData& m) { EXPECT_EQ(m.etag(), "\"abc"); }},
        {"append_offset_numeric",
         {{"x-kuc-next-append-offset", "4096"}},
         [](const ObjectMetaData& m) { EXPECT_EQ(m.next_append_offset(), 4096u); }},
        {"append_offset_with_junk_is_zero",
         {{"x-kuc-next-append-offset", "12a"}},
         [](const ObjectMetaData& m) { EXPECT_EQ(m.next_append_offset(), 0u); }},
        {"content_range_gives_instance_length",
         {{"content-range", "bytes 0-99/1000"}, {"content-length", "100"}},
         [](const ObjectMetaData& m) {
             // The total after the slash in content-range becomes the instance length, 1000, while
             // content-length keeps the 100 bytes of this part; a total of "*" leaves -1.
             EXPECT_EQ(m.instance_length(), 1000);
             EXPECT_EQ(m.content_length(), 100);
             EXPECT_EQ(m.content_range(), "bytes 0-99/1000");
         }},
        {"content_range_without_total",
         {{"content-range", "bytes 0-99/*"}},
         [](const ObjectMetaData& m) { EXPECT_EQ(m.instance_length(), -1); }},
        {"malformed_length_ignored",
         {{"content-length", "12x"}},
         [](const ObjectMetaData& m) { EXPECT_EQ(m.content_length(), -1); }},
        {"user_metadata_prefix",
         {{"x-kuc-meta-owner", "1000"},
          {"x-kuc-meta-mode", "33188"},
          {"x-kuc-metadata", "not-user-meta"},
          {"x-kuc-meta", "no-dash"},
          {"x-kuc-storage-class", "STANDARD"}},
         [](const ObjectMetaData& m) {
             // Only keys with the full "x-kuc-meta-" prefix land in user_meta, with the prefix
             // stripped. "x-kuc-metadata" and the dashless "x-kuc-meta" are dropped, and storage
             // class goes to its own field. The map is ordered, so mode sorts before owner
             // whatever the header order.
             EXPECT_EQ(m.user_meta(),
                       (std::map<std::string, std::string>{{"mode", "33188"}, {"owner", "1000"}}));
             EXPECT_EQ(m.storage_class(), "STANDARD");
         }},
        {"dates_and_plain_strings",
         {{"last-modified", "Wed, 01 May 2024 08:09:10 GMT"},
          {"expires", "Thu, 02 May 2024 08:09:10 GMT"},
          {"content-type", "text/plain"},
          {"x-kuc-object-type", "Appendable"},
          {"x-kuc-version-id", "v9"}},
         [](const ObjectMetaData& m) {
             // Both HTTP dates become Unix seconds; the two values differ by 86400, the one day
             // between the headers.
             EXPECT_EQ(m.last_modified(), 1714550950);
             EXPECT_EQ(m.expires(), 1714637350);
             EXPECT_EQ(m.content_type(), "text/plain");
             EXPECT_EQ(m.object_type(), "Appendable");
             EXPECT_EQ(m.version_id(), "v9");
         }},
        {"restore_status",
         {{"x-kuc-restore", "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012\""}},
         [](const ObjectMetaData& m) {
             // The quoted "false" clears ongoing, and the expiry-date value is kept without its
             // quotes.
             EXPECT_FALSE(m.restore().ongoing);
             EXPECT_EQ(m.restore().expiry_date, "Fri, 21 Dec 2012");
         }},
        {"restore_ongoing",
         {{"x-kuc-restore", "ongoing-request=\"true\""}},
         [](const ObjectMetaData& m) { EXPECT_TRUE(m.restore().ongoing); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh object, so fields set by an earlier case cannot leak into a later
        // check.
        ObjectMetaData meta;
        meta.set_by_header(c.headers);
        c.check(meta);
    }
}

TEST(Metadata, CopyAndMove) {
    ObjectMetaData src;
    src.set_by_header({{"etag", "\"e\""}, {"content-length", "5"}, {"x-kuc-meta-uid", "7"}});
    src.set_process("p");
    // A copy takes every field, process included, and leaves the source as it was.
    ObjectMetaData copy = src;
    EXPECT_EQ(copy.etag(), "e");
    EXPECT_EQ(copy.process(), "p");
    EXPECT_EQ(src.etag(), "e");

    ObjectMetaData dst;
    dst.set_user_meta("old", 1);
    // dst holds the etag, length and user meta that src had, and src is left without an etag.
    dst.move_from(src);
    EXPECT_EQ(dst.etag(), "e");
    EXPECT_EQ(dst.content_length(), 5);
    EXPECT_FALSE(dst.has_process());  // process travels only by copy
    EXPECT_EQ(dst.user_meta().at("uid"), "7");
    EXPECT_EQ(src.user_meta().count("old"), 1u);  // the maps are exchanged
    EXPECT_FALSE(src.has_etag());

    // clear restores the same defaults an empty header map gives: no etag, length -1 and empty
    // user meta.
    dst.clear();
    EXPECT_FALSE(dst.has_etag());
    EXPECT_EQ(dst.content_length(), -1);
    EXPECT_TRUE(dst.user_meta().empty());
}

}  // namespace
}  // namespace zarvo::tov::sdk
