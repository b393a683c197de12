// MD5 against the RFC 1321 test suite and the lengths around the padding
// boundary. Expected digests were computed with md5sum.
#include <gtest/gtest.h>

#include <string>

#include "http/md5.h"

namespace {

// GetMD5 takes a non-const pointer, so the text is copied and the copy's buffer is passed; for the
// empty string, &copy[0] points at the terminator with length 0.
std::string Md5(const std::string& text) {
    std::string copy = text;
    return CMD5Checksum::GetMD5(reinterpret_cast<unsigned char*>(&copy[0]),
                                static_cast<unsigned int>(copy.size()));
}

// One digest case; the digest is the lower-case hex string that GetMD5 is expected to return.
struct SDigestCase {
    const char* name;
    std::string input;
    const char* digest;
};

// The lengths 55, 56, 63, 64 and 65 sit on both sides of the single-block limit, and the
// million-byte input spans many blocks.
TEST(Md5Test, KnownDigests) {
    const SDigestCase cases[] = {
        {"rfc empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"rfc a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"rfc abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"rfc message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"rfc alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"rfc alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"rfc digits x8", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // 55 bytes: the length still fits into the last block; 56 and up need another
        {"55 a", std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {"56 a", std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {"63 a", std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {"64 a", std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {"65 a", std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {"million a", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const SDigestCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Md5(c.input), c.digest);
    }
}

// A null pointer with length 0 is accepted and gives the same digest as the empty string.
TEST(Md5Test, NullWithZeroLengthIsTheEmptyDigest) {
    EXPECT_EQ(CMD5Checksum::GetMD5(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
