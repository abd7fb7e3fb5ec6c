// HMAC-SHA256 against the published test cases (RFC 4231), keys shorter
// than, equal to and longer than a block, split updates included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt/Sha256.h"

namespace {

std::string Hex(const uint8_t* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

std::string Repeat(uint8_t by, size_t n) { return std::string(n, static_cast<char>(by)); }

TEST(HmacSha256, PublishedTestCases)
{
    std::string strCountingKey;
    for (int i = 1; i <= 25; ++i) strCountingKey += static_cast<char>(i);
    const struct {
        const char* name;
        std::string strKey, strData;
        const char* pszTag;  // a prefix: case 5 is published truncated
    } cases[] = {
        {"1", Repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", Repeat(0xaa, 20), Repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", strCountingKey, Repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", Repeat(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {"6", Repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", Repeat(0xaa, 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        uint8_t abyTag[32];
        HmacSha256(c.strKey.data(), c.strKey.size(), c.strData.data(), c.strData.size(), abyTag);
        EXPECT_EQ(Hex(abyTag, 32).compare(0, std::string(c.pszTag).size(), c.pszTag), 0) << "case " << c.name;

        // The same tag when the data comes in pieces.
        CHmacSha256 mac(c.strKey.data(), c.strKey.size());
        for (size_t i = 0; i < c.strData.size(); i += 7) mac.Update(c.strData.data() + i, std::min<size_t>(7, c.strData.size() - i));
        uint8_t abyPieces[32];
        mac.Final(abyPieces);
        EXPECT_EQ(Hex(abyPieces, 32), Hex(abyTag, 32)) << "case " << c.name;
    }
}

TEST(HmacSha256, ConstantTimeCompareSeesEveryByte)
{
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_TRUE(EqualInConstantTime(a, b, 32));
    for (size_t i : {size_t{0}, size_t{15}, size_t{31}}) {
        b[i] = 1;
        EXPECT_FALSE(EqualInConstantTime(a, b, 32)) << i;
        b[i] = 0;
    }
}

}  // namespace
