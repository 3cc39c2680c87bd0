/*
 * Checks the MD5, SHA-256 and HMAC-SHA256 helpers against known digests of fixed inputs. Each MD5
 * and SHA-256 case runs twice: once through a streaming object (created, fed by repeated Update
 * calls, finished with Final, then destroyed) and once through the one-shot function, and both hex
 * results must match the expected string. HMAC is checked only through its one-shot function,
 * which must return 32 raw bytes.
 */
#include "kucsdk/util/crypto.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kucsdk/util/string_util.h"

namespace zarvo::tov::sdk {
namespace {

// Turns each pair of hex digits into one byte, so "0a0b" gives 0x0a, 0x0b; because the loop needs
// i + 1 < size, a trailing odd digit is dropped.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Feeds the input in uneven pieces to catch state kept wrongly between updates.
template <typename Util>
std::string digest_in_pieces(Util* util, const std::string& data, size_t out_len) {
    // Piece sizes grow 1, 4, 7, 10, … and substr clamps the last one. For "message digest" that
    // gives "m", "essa", "ge dige", "st"; the million-'a' input takes 817 pieces; empty input
    // calls Update never and goes straight to Final.
    for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step += 3) {
        std::string piece = data.substr(pos, step);
        util->Update(piece.data(), piece.size());
    }
    // out_len must be the digest size (16 for MD5, 32 for SHA-256), since Final writes that many
    // bytes here.
    std::string out(out_len, '\0');
    util->Final(reinterpret_cast<unsigned char*>(out.data()));
    return StringUtil::hex(out);
}

TEST(CryptoTest, Md5KnownVectors) {
    // RFC 1321 appendix A.5.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [in, want] : cases) {
        // A new object for every case, so no hash state carries over from the last input; the
        // deleter releases it at the end of each iteration.
        std::unique_ptr<MD5Util, void (*)(MD5Util*)> md5(create_md5_util(), destroy_md5_util);
        EXPECT_EQ(digest_in_pieces(md5.get(), in, 16), want) << in;
        EXPECT_EQ(StringUtil::hex(md5_digest(in)), want);
    }
}

TEST(CryptoTest, Sha256KnownVectors) {
    // FIPS 180-2 examples.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [in, want] : cases) {
        std::unique_ptr<SHA256Util, void (*)(SHA256Util*)> sha(create_sha256_util(),
                                                               destroy_sha256_uitl);
        EXPECT_EQ(digest_in_pieces(sha.get(), in, 32), want);
        EXPECT_EQ(StringUtil::hex(sha256_digest(in)), want);
    }
    // Passing null checks that both destroy functions accept it without crashing.
    destroy_md5_util(nullptr);
    destroy_sha256_uitl(nullptr);
}

TEST(CryptoTest, HmacSha256Rfc4231) {
    struct Case {
        std::string key;
        std::string data;
        std::string want;
    };
    // The 131-byte keys are longer than SHA-256's 64-byte block, so those cases cover the branch
    // where the key is hashed first.
    const std::vector<Case> cases = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size "
         "data. The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        std::string mac = hmac_sha256(c.key, c.data);
        // The MAC is raw bytes, not hex, so its length is the 32-byte digest size.
        EXPECT_EQ(mac.size(), 32u);
        EXPECT_EQ(StringUtil::hex(mac), c.want) << c.data;
    }
}

}  // namespace
}  // namespace zarvo::tov::sdk
